#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

#include "platform/error.hpp"
#include "platform/posix/unique_fd.hpp"

namespace platform::systemd {

// Tells the service manager how the service is doing, in its notification protocol: each call sends one
// datagram of "VARIABLE=value" lines ("READY=1", "STATUS=...", "WATCHDOG=1", "STOPPING=1",
// "RELOADING=1") to the unix socket named by NOTIFY_SOCKET.
//
// Written here rather than taken from libsystemd's sd_notify: the protocol is one sendto(2), and the
// library would add a shared library (and its own dependencies) to the resident memory of a process
// that idles for years.
class Notifier {
public:
    // Inactive: every Notify does nothing.
    Notifier() = default;
    // To the socket at path; a leading '@' names one in the abstract namespace. watchdogInterval: how
    // often the manager expects "WATCHDOG=1" at the latest; zero: it expects none.
    Notifier(std::string_view socketPath, std::chrono::microseconds watchdogInterval);

    // From NOTIFY_SOCKET and WATCHDOG_USEC; the watchdog only when WATCHDOG_PID is unset or this
    // process's. Without NOTIFY_SOCKET (or with one that cannot be used) the notifier is inactive.
    static Notifier FromEnvironment();

    bool Active() const { return socket_.IsOpen(); }
    // Zero when the manager runs no watchdog for this process.
    std::chrono::microseconds WatchdogInterval() const { return watchdogInterval_; }

    // Sends state (one or more "VARIABLE=value" lines separated by '\n') as one datagram; never blocks.
    // Safe from any thread. Inactive: does nothing and succeeds.
    Error Notify(std::string_view state) const;

private:
    posix::UniqueFd socket_;
    sockaddr_un address_{};
    socklen_t addressLength_ = 0;
    std::chrono::microseconds watchdogInterval_{0};
};

} // namespace platform::systemd
