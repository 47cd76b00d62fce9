#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "logging/log.hpp"
#include "platform/http/event_stream.hpp"
#include "platform/http/event_stream_connection.hpp"
#include "quorvel/stream_subscribers.hpp"

namespace quorvel {

// An event stream with no status for this long gets a comment, so that proxies and browsers on the way
// keep it open.
inline constexpr auto sseKeepAliveInterval = std::chrono::seconds(15);

// The event stream (server-sent events) subscribers: each status goes to them as one event whose id is
// the status's EventId and whose data is its JSON. Going away ends their streams after what is queued.
class SseSubscribers : public StreamSubscribers {
public:
    explicit SseSubscribers(const boost::asio::any_io_executor& executor, StreamSubscriberSettings settings = {})
        : StreamSubscribers(executor, StreamFormat{StreamKind::Sse, &Event, &Open, &Ended}, std::move(settings))
    {
    }

    // The comments for idle streams; runs until cancelled.
    boost::asio::awaitable<void> KeepAlive()
    {
        return KeepIdleAlive(std::make_shared<const std::string>(platform::http::keepAliveComment),
                             sseKeepAliveInterval);
    }

private:
    static SharedFrame Event(const StatusPayload& payload)
    {
        return std::make_shared<const std::string>(
            platform::http::EventText(EventIdText(payload.Id()), payload.Json()));
    }
    static std::shared_ptr<platform::net::StreamWriter> Open(boost::asio::ip::tcp::socket socket, std::string remote,
                                                             platform::net::SocketTicket ticket,
                                                             platform::net::StreamLimits limits)
    {
        return std::make_shared<platform::http::EventStreamConnection>(std::move(socket), std::move(remote),
                                                                       std::move(ticket), limits);
    }
    static void Ended(const std::string& remote, const platform::Error& why)
    {
        logging::Info(logging::ErrorField(why), "SSE client {} left", remote);
    }
};

} // namespace quorvel
