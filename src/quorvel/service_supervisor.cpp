#include "quorvel/service_supervisor.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

// How often the supervisor looks whether the relay listens yet, until it does.
constexpr auto listeningPoll = std::chrono::milliseconds(20);

} // namespace

ServiceSupervisor::ServiceSupervisor(Relay& relay, const platform::systemd::Notifier& notifier)
    : relay_(relay), notifier_(notifier)
{
}

ServiceSupervisor::~ServiceSupervisor() { end(); }

void ServiceSupervisor::Start()
{
    if (!notifier_.Active() || thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void ServiceSupervisor::Stopping()
{
    end();
    notify("STOPPING=1");
}

void ServiceSupervisor::end()
{
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ServiceSupervisor::notify(const std::string& state)
{
    platform::Error failed = notifier_.Notify(state);
    if (failed && !notifyFailed_)
        logging::Warning(logging::ErrorField(failed), "service manager not told of {}", state);
    notifyFailed_ = notifyFailed_ || failed;
}

std::string ServiceSupervisor::statusLine(std::uint16_t port)
{
    const auto counts = relay_.Subscribers();
    return fmt::format("listening on port {}; {} websocket, {} event-stream, {} classic subscribers", port,
                       counts.websocket, counts.eventStream, counts.classic);
}

void ServiceSupervisor::run()
{
    // The manager restarts the service after a whole interval without a ping: one every half interval
    // leaves room for a late one.
    const Clock::duration pingInterval = notifier_.WatchdogInterval() / 2;
    const bool watchdog = pingInterval > Clock::duration::zero();
    auto now = Clock::now();
    auto nextPing = now + pingInterval;
    // The first probes, which the first ping's check finds answered.
    if (watchdog) (void)relay_.CheckProgress(pingInterval);
    std::optional<std::uint16_t> port;
    std::string toldStatus;
    auto statusDue = now;
    bool stalled = false;

    std::unique_lock lock(mutex_);
    for (;;) {
        auto wakeAt = port ? statusDue : now + listeningPoll;
        if (watchdog) wakeAt = std::min(wakeAt, nextPing);
        if (wake_.wait_until(lock, wakeAt, [this] { return ending_; })) return;
        now = Clock::now();

        if (!port) {
            if (auto listening = relay_.LocalEndpoint()) {
                port = listening->port();
                toldStatus = statusLine(*port);
                notify("READY=1\nSTATUS=" + toldStatus);
                statusDue = now + statusNotifyInterval;
            }
        } else if (now >= statusDue) {
            if (std::string status = statusLine(*port); status != toldStatus) {
                notify("STATUS=" + status);
                toldStatus = std::move(status);
            }
            statusDue = now + statusNotifyInterval;
        }

        if (watchdog && now >= nextPing) {
            if (platform::Error why = relay_.CheckProgress(pingInterval)) {
                if (!stalled) logging::Error(logging::ErrorField(why), "no progress: the watchdog pings stop");
                stalled = true;
            } else {
                if (stalled) logging::Info("progress again: the watchdog pings go on");
                stalled = false;
                notify("WATCHDOG=1");
            }
            // A late round is not made up for: the probes it posted need the whole interval to answer.
            nextPing += pingInterval;
            if (nextPing <= now) nextPing = now + pingInterval;
        }
    }
}

} // namespace quorvel
