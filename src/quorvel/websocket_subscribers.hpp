#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "logging/log.hpp"
#include "platform/websocket/connection.hpp"
#include "platform/websocket/message.hpp"
#include "quorvel/stream_subscribers.hpp"

namespace quorvel {

using WebsocketSubscriberSettings = StreamSubscriberSettings;

// The websocket subscribers: each status goes to them as one text message holding its JSON and a line
// feed. Going away sends them a close frame with 1001.
class WebsocketSubscribers : public StreamSubscribers {
public:
    explicit WebsocketSubscribers(const boost::asio::any_io_executor& executor,
                                  WebsocketSubscriberSettings settings = {})
        : StreamSubscribers(executor, StreamFormat{StreamKind::Websocket, &TextMessage, &Open, &Ended},
                            std::move(settings))
    {
    }

private:
    static SharedFrame TextMessage(const StatusPayload& payload)
    {
        return platform::websocket::MakeSharedTextFrame(payload.JsonLine());
    }
    static std::shared_ptr<platform::net::StreamWriter> Open(boost::asio::ip::tcp::socket socket, std::string remote,
                                                             platform::net::SocketTicket ticket,
                                                             platform::net::StreamLimits limits)
    {
        return std::make_shared<platform::websocket::Connection>(std::move(socket), std::move(remote),
                                                                 std::move(ticket), limits);
    }
    static void Ended(const std::string& remote, const platform::Error& why)
    {
        logging::Warning(logging::ErrorField(why), "Error on websocket opened from {}", remote);
    }
};

} // namespace quorvel
