#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/http/handler.hpp"
#include "quorvel/broadcaster.hpp"
#include "quorvel/classic_sender.hpp"
#include "quorvel/subscription_data.hpp"

namespace quorvel {

struct ClassicSubscriptionSettings {
    // Monotonic clock for the age of the stored payload; a test seam.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Classic subscribers register on "/subscribe" and receive every status payload as an HTTP POST, each
// push on a task of its own, so that a slow or dead subscriber costs only its own push. Registrations
// are never removed.
class ClassicSubscriptionHandler : public platform::http::HttpHandler, public Broadcaster {
public:
    ClassicSubscriptionHandler(const boost::asio::any_io_executor& executor, ClassicSender& sender,
                               ClassicSubscriptionSettings settings = {});

    boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) override;

    // Stores the payload and starts one push per subscriber; returns without waiting for them.
    boost::asio::awaitable<void> Broadcast(SharedStatusPayload payload) override;

private:
    boost::asio::awaitable<void> broadCastToSubscriber(SubscriptionData subscriber, SharedStatusPayload buffer);
    boost::asio::awaitable<void> initialPush(boost::urls::url url);

    boost::asio::any_io_executor executor_;
    ClassicSender& sender_;
    ClassicSubscriptionSettings settings_;

    std::mutex subscriptionsMutex_; // never held across a suspension or a push
    std::map<std::string, SubscriptionData> subscriptions_;
    SharedStatusPayload currentPayload_;
    std::optional<std::chrono::steady_clock::time_point> lastUpdate_; // unset: nothing counts as recent
};

std::unique_ptr<ClassicSubscriptionHandler> NewClassicSubscriptionHandler(const boost::asio::any_io_executor& executor,
                                                                          ClassicSender& sender);

} // namespace quorvel
