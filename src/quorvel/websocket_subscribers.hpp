#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "quorvel/stream_subscribers.hpp"

namespace quorvel {

using WebsocketSubscriberSettings = StreamSubscriberSettings;

// The websocket subscribers: each status goes to them as one text message holding its JSON and a line
// feed. Going away sends them a close frame with 1001.
class WebsocketSubscribers : public StreamSubscribers {
public:
    explicit WebsocketSubscribers(const boost::asio::any_io_executor& executor,
                                  WebsocketSubscriberSettings settings = {})
        : StreamSubscribers(executor, StreamFormat{StreamKind::Websocket, &TextMessage}, std::move(settings))
    {
    }

private:
    static platform::websocket::SharedFrame TextMessage(const StatusPayload& payload)
    {
        return platform::websocket::MakeSharedTextFrame(payload.JsonLine());
    }
};

} // namespace quorvel
