#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/async_semaphore.hpp"
#include "platform/http/handler.hpp"
#include "quorvel/broadcaster.hpp"
#include "quorvel/classic_sender.hpp"
#include "quorvel/config.hpp"
#include "quorvel/subscription_data.hpp"

namespace quorvel {

struct ClassicSubscriptionSettings {
    std::uint64_t maxBodySize = defaultMaxBodySizeInKb * 1024;
    std::size_t maxSubscriptions = defaultMaxClassicSubscriptions;
    std::size_t maxPushesInFlight = defaultMaxPushesInFlight;
    // This relay's own port: registering this relay as its own subscriber is refused.
    std::optional<std::uint16_t> ownPort;
    std::chrono::steady_clock::duration pushTimeLimit = quorvel::pushTimeLimit;
    // Monotonic clock for the age of the stored payload; a test seam.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Classic subscribers register on "/subscribe" and receive every status payload as an HTTP POST, each
// push on a task of its own, so that a slow or dead subscriber costs only its own push. Registrations
// are never removed; their number is bounded, and so is the number of pushes under way.
//
// Pushes to one subscriber go out one at a time, in broadcast order: a push waits for the previous one
// to the same subscriber, and that wait counts against its own time limit. A subscriber that keeps up
// loses nothing and never holds two connections of the relay; one that cannot keep up fails its pushes
// within the same limit as before instead of piling up connections.
class ClassicSubscriptionHandler : public platform::http::HttpHandler, public Broadcaster {
public:
    ClassicSubscriptionHandler(const boost::asio::any_io_executor& executor, ClassicSender& sender,
                               ClassicSubscriptionSettings settings = {});
    ~ClassicSubscriptionHandler() override;

    boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) override;

    // Stores the payload and starts one push per subscriber; returns without waiting for them.
    boost::asio::awaitable<void> Broadcast(SharedStatusPayload payload) override;

private:
    struct Subscriber;

    boost::asio::awaitable<void> push(std::shared_ptr<Subscriber> subscriber, SharedStatusPayload payload,
                                      std::chrono::steady_clock::time_point deadline, bool initial);
    boost::asio::awaitable<void> initialPush(std::shared_ptr<Subscriber> subscriber,
                                             std::chrono::steady_clock::time_point deadline);
    bool isThisRelay(const SubscriptionData& subscriber) const;

    boost::asio::any_io_executor executor_;
    ClassicSender& sender_;
    ClassicSubscriptionSettings settings_;
    platform::AsyncSemaphore pushSlots_;
    std::atomic<bool> registryFullLogged_{false};

    std::mutex subscriptionsMutex_; // never held across a suspension or a push
    std::map<std::string, std::shared_ptr<Subscriber>> subscriptions_;
    SharedStatusPayload currentPayload_;
    std::optional<std::chrono::steady_clock::time_point> lastUpdate_; // unset: nothing counts as recent
};

std::unique_ptr<ClassicSubscriptionHandler> NewClassicSubscriptionHandler(const boost::asio::any_io_executor& executor,
                                                                          ClassicSender& sender,
                                                                          ClassicSubscriptionSettings settings = {});

} // namespace quorvel
