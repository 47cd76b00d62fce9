#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "platform/http/event_stream.hpp"
#include "quorvel/stream_subscribers.hpp"

namespace quorvel {

// An event stream with no status for this long gets a comment, so that proxies and browsers on the way
// keep it open.
inline constexpr auto sseKeepAliveInterval = std::chrono::seconds(15);

// The event stream (server-sent events) subscribers: each status goes to them as one event whose id is
// its sequence number and whose data is its JSON. Going away ends their streams after what is being
// written.
class SseSubscribers : public StreamSubscribers {
public:
    explicit SseSubscribers(const boost::asio::any_io_executor& executor, StreamSubscriberSettings settings = {})
        : StreamSubscribers(executor, StreamFormat{StreamKind::Sse, &Event}, std::move(settings))
    {
    }

    // The comments for idle streams; runs until cancelled.
    boost::asio::awaitable<void> KeepAlive()
    {
        return KeepIdleAlive(std::make_shared<const std::string>(platform::http::keepAliveComment),
                             sseKeepAliveInterval);
    }

private:
    static platform::websocket::SharedFrame Event(const StatusPayload& payload)
    {
        return std::make_shared<const std::string>(platform::http::EventText(payload.Sequence(), payload.Json()));
    }
};

} // namespace quorvel
