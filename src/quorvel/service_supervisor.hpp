#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/systemd/notifier.hpp"
#include "quorvel/relay.hpp"

namespace quorvel {

// How often at most the manager is told the relay's status line (when it changed).
inline constexpr auto statusNotifyInterval = std::chrono::seconds(1);

// Keeps the service manager informed through the notifier: "READY=1" once the relay listens, "STATUS="
// with its port and subscriber counts (at most once a second, and only when they changed), and, when
// the manager runs a watchdog, "WATCHDOG=1" at half its interval, but only while the relay makes
// progress (Relay::CheckProgress): a hung io thread or dispatch loop stops the pings, and the manager
// restarts the service. Runs on a thread of its own; with an inactive notifier it starts none.
class ServiceSupervisor {
public:
    // Both must outlive the supervisor.
    ServiceSupervisor(Relay& relay, const platform::systemd::Notifier& notifier);
    ~ServiceSupervisor(); // ends the thread; sends nothing
    ServiceSupervisor(const ServiceSupervisor&) = delete;
    ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

    // Call once the relay has started and its start can no longer fail.
    void Start();
    // The shutdown starts: ends the pings, then sends "STOPPING=1". Call from the thread that called Start.
    void Stopping();

private:
    void run();
    void notify(const std::string& state);
    std::string statusLine(std::uint16_t port);
    void end();

    Relay& relay_;
    const platform::systemd::Notifier& notifier_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    bool notifyFailed_ = false; // logged once
    std::thread thread_;
};

} // namespace quorvel
