#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "platform/http/handler.hpp"
#include "quorvel/websocket_monitor.hpp"
#include "quorvel/websocket_subscribers.hpp"

namespace quorvel {

struct WebsocketSubscriptionSettings {
    // Joins are refused (503) once the subscribers would leave fewer descriptors than this for
    // producers, probes, pushes and files; 0 turns the check off.
    std::size_t descriptorReserve = 0;
};

// The endpoint "/subscribe_ws": turns a request into a websocket connection (RFC 6455 handshake) and
// has it join the websocket subscribers, watched by the monitor until it ends.
class WebsocketSubscriptionHandler : public platform::http::HttpHandler {
public:
    WebsocketSubscriptionHandler(WebsocketSubscribers& subscribers, WebsocketMonitor& monitor,
                                 WebsocketSubscriptionSettings settings = {})
        : subscribers_(subscribers), monitor_(monitor), settings_(settings)
    {
    }

    boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) override;

private:
    // Takes a subscriber's place unless that would eat into the descriptor reserve; logs once per
    // burst of refusals.
    bool admit();

    WebsocketSubscribers& subscribers_;
    WebsocketMonitor& monitor_;
    WebsocketSubscriptionSettings settings_;
    std::atomic<bool> refusingJoins_{false};
    std::atomic<std::uint64_t> refusedJoins_{0};
};

} // namespace quorvel
