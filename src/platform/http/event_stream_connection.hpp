#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/error.hpp"
#include "platform/net/socket_count.hpp"
#include "platform/net/stream_writer.hpp"

namespace platform::http {

// The server side of an event stream once its head is out: the stream writer writes the prebuilt
// events; what the peer sends is read and discarded until it ends, since nothing it sends means
// anything. A peer too slow for the writer's limits is cut off by closing the connection. Runs on its
// executor's thread.
class EventStreamConnection : public platform::net::StreamWriter {
public:
    EventStreamConnection(boost::asio::ip::tcp::socket socket, std::string remoteAddress,
                          platform::net::SocketTicket ticket, platform::net::StreamLimits limits = {});

    // Ends the sending side after what is queued; the peer closes its end in turn.
    void GoAway() override;

    static const Error ErrWriteTimeout;
    static const Error ErrTooMuchQueued;

private:
    void Readable(const boost::system::error_code& ec) override;

    bool goingAway_ = false;
};

} // namespace platform::http
