#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "platform/http/handler.hpp"
#include "quorvel/classic_subscribers.hpp"
#include "quorvel/config.hpp"
#include "quorvel/subscription_data.hpp"

namespace quorvel {

struct ClassicSubscriptionSettings {
    std::uint64_t maxBodySize = defaultMaxBodySizeInKb * 1024;
    // This relay's own port: registering the relay as its own subscriber is refused.
    std::optional<std::uint16_t> ownPort;
};

// The endpoint "/subscribe": reads a registration (address and port), checks it, and registers the
// subscriber with the classic subscribers.
class ClassicSubscriptionHandler : public platform::http::HttpHandler {
public:
    ClassicSubscriptionHandler(ClassicSubscribers& subscribers, ClassicSubscriptionSettings settings = {})
        : subscribers_(subscribers), settings_(settings)
    {
    }

    boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) override;

    // For the bodies of requests that arrive from now on; on the io thread that serves the requests.
    void SetMaxBodySize(std::uint64_t bytes) { settings_.maxBodySize = bytes; }

private:
    // Names other than localhost are only known after a lookup: the push itself refuses those.
    bool isThisRelay(const SubscriptionData& subscriber) const;

    ClassicSubscribers& subscribers_;
    ClassicSubscriptionSettings settings_;
};

} // namespace quorvel
