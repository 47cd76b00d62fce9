#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/handler.hpp"
#include "quorvel/join_admission.hpp"
#include "quorvel/sse_monitor.hpp"
#include "quorvel/sse_subscribers.hpp"
#include "quorvel/websocket_subscriptions.hpp"

namespace quorvel {

// The endpoint "/subscribe_sse": answers with an event stream that the connection keeps open, and has
// it join the event stream subscribers, watched by the monitor until it ends. Joins are admitted as
// websocket ones are.
class SseSubscriptionHandler : public platform::http::HttpHandler {
public:
    SseSubscriptionHandler(SseSubscribers& subscribers, SseMonitor& monitor,
                           WebsocketSubscriptionSettings settings = {})
        : subscribers_(subscribers), monitor_(monitor), admission_(subscribers, settings.descriptorReserve, "SSE")
    {
    }

    boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) override;

private:
    SseSubscribers& subscribers_;
    SseMonitor& monitor_;
    JoinAdmission admission_;
};

// The status a reconnecting client says it has seen last (Last-Event-ID); none when the value is not
// a decimal number.
std::optional<std::uint64_t> ParseLastEventId(std::string_view value);

} // namespace quorvel
