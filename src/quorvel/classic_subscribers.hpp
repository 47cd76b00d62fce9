#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "platform/async_semaphore.hpp"
#include "platform/task_group.hpp"
#include "quorvel/classic_sender.hpp"
#include "quorvel/config.hpp"
#include "quorvel/latest_status.hpp"
#include "quorvel/metrics/relay_metrics.hpp"
#include "quorvel/status_payload.hpp"
#include "quorvel/subscription_data.hpp"

namespace quorvel {

struct ClassicSubscriberSettings {
    std::size_t maxSubscriptions = defaultMaxClassicSubscriptions;
    std::size_t maxPushesInFlight = defaultMaxPushesInFlight;
    std::chrono::steady_clock::duration pushTimeLimit = quorvel::pushTimeLimit;
    StatusClock now = SteadyClock();
    RelayMetrics* metrics = nullptr; // counts pushes and their time
};

// The classic subscribers: a registry of HTTP servers that each status is pushed to, one push task per
// subscriber, so that a slow or dead subscriber costs only its own push; and the latest status for
// those who register later. Registrations are never removed; their number is bounded, and so is the
// number of pushes under way.
//
// Pushes to one subscriber go out one at a time, in the order of the statuses: a push waits for the
// previous one to the same subscriber, and that wait counts against its own time limit. A subscriber
// that keeps up loses nothing and never holds two connections of the relay; one that cannot keep up
// has its pushes fail within the same limit instead of piling up connections.
//
// One destination gets each status once: the registry holds every spelling of one address as one
// subscriber, and a push first looks up where it would go, skipping a status that another
// registration's push (a name for the same address and port) has taken there already.
class ClassicSubscribers {
public:
    ClassicSubscribers(const boost::asio::any_io_executor& executor, ClassicSender& sender, platform::TaskGroup& tasks,
                       ClassicSubscriberSettings settings = {});
    ~ClassicSubscribers();

    enum class Registration { Registered, Full };
    // Adds the subscriber (or finds it registered already) and starts its initial push of the latest
    // status if fresh enough; Full when the registry has no room for one more.
    Registration Register(const SubscriptionData& subscriber, const boost::urls::url& url);
    std::size_t Count();

    // Stores the status and starts one push per subscriber; returns without waiting for them.
    boost::asio::awaitable<void> Send(SharedStatusPayload payload);

    // New bounds for the registrations and the pushes from now on: registered subscribers stay (even
    // beyond a smaller bound) and the pushes under way finish within their permits of the old bound.
    // On the executor the subscribers were given.
    void SetLimits(std::size_t maxSubscriptions, std::size_t maxPushesInFlight);

private:
    struct Subscriber;
    class StatusDestinations;

    boost::asio::awaitable<void> push(std::shared_ptr<Subscriber> subscriber, SharedStatusPayload payload,
                                      std::shared_ptr<StatusDestinations> destinations,
                                      std::chrono::steady_clock::time_point deadline, bool initial);

    boost::asio::any_io_executor executor_;
    ClassicSender& sender_;
    platform::TaskGroup& tasks_;
    ClassicSubscriberSettings settings_;
    // Replaced by SetLimits; a push holds the one it took its permit from.
    std::shared_ptr<platform::AsyncSemaphore> pushSlots_;
    std::atomic<bool> fullLogged_{false};

    std::mutex subscriptionsMutex_; // never held across a suspension or a push
    std::map<std::string, std::shared_ptr<Subscriber>> subscriptions_;
    LatestStatus latest_;
};

} // namespace quorvel
