#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "platform/http/handler.hpp"
#include "quorvel/join_admission.hpp"
#include "quorvel/websocket_monitor.hpp"
#include "quorvel/websocket_subscribers.hpp"

namespace quorvel {

struct WebsocketSubscriptionSettings {
    // Joins are refused (503) once the subscribers (of every kind sharing the count of places) would
    // leave fewer descriptors than this for producers, probes, pushes and files; 0 turns the check off.
    std::size_t descriptorReserve = 0;
};

// The endpoint "/subscribe_ws": turns a request into a websocket connection (RFC 6455 handshake) and
// has it join the websocket subscribers, watched by the monitor until it ends.
class WebsocketSubscriptionHandler : public platform::http::HttpHandler {
public:
    WebsocketSubscriptionHandler(WebsocketSubscribers& subscribers, WebsocketMonitor& monitor,
                                 WebsocketSubscriptionSettings settings = {})
        : subscribers_(subscribers), monitor_(monitor), admission_(subscribers, settings.descriptorReserve, "websocket")
    {
    }

    boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) override;

private:
    WebsocketSubscribers& subscribers_;
    WebsocketMonitor& monitor_;
    JoinAdmission admission_;
};

} // namespace quorvel
