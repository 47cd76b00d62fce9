#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/error.hpp"
#include "platform/net/socket_count.hpp"
#include "platform/net/stream_writer.hpp"
#include "platform/websocket/detail/frame_parser.hpp"
#include "platform/websocket/detail/ping_schedule.hpp"

namespace platform::websocket {

// The server side of one websocket connection after the handshake: RFC 6455 framing, reading and the
// close handshake on top of the stream writer, which queues and writes the prebuilt message frames.
// Reading discards data messages, answers pings and close frames, and closes with 1002 on a protocol
// violation. A peer too slow for the writer's limits is sent a close frame with 1008 ("too slow") after
// the rest of a frame cut short, and the connection is closed. CheckPeer pings a peer that has sent
// nothing for an interval; one that stays silent is sent a close frame with 1001 ("ping timeout") the
// same way. Runs on its executor's thread.
class Connection : public platform::net::StreamWriter {
public:
    // The ticket counts the socket among the open ones until the connection closes it.
    Connection(boost::asio::ip::tcp::socket socket, std::string remoteAddress, platform::net::SocketTicket ticket,
               platform::net::StreamLimits limits = {});

    // Sends a close frame with 1001 after what is queued; does nothing once a close frame has been sent.
    void GoAway() override;
    // Pings the peer once it has sent nothing for the interval, and drops it (StreamStop::PeerSilent,
    // ErrPingTimeout) once it has sent nothing for two and its ping has been out for one.
    void CheckPeer(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration interval) override;

    static const Error ErrWriteTimeout;
    static const Error ErrTooMuchQueued;
    static const Error ErrPingTimeout;

private:
    // What reading does once a control frame it queued has gone out (or failed).
    enum class AfterControl { ResumeReading, EndReading, Nothing };

    void BeforeDrop(platform::net::StreamStop why) override;
    void QueueControl(std::string frame, AfterControl after);

    void Readable(const boost::system::error_code& ec) override;
    // Parses what arrived; true when reading pauses for a control answer (consumed says how far it got).
    bool Parse(std::span<const std::uint8_t> data, std::size_t& consumed);
    void ResumeReading();
    // False when a close frame had been sent already.
    bool MarkCloseSent();
    Error ReadError(const boost::system::error_code& ec) const;

    bool closeSent_ = false;
    detail::FrameParser parser_;
    detail::PingSchedule pings_;
    Error readEndError_; // why reading ends once the close frame queued for it has gone out
    // Bytes read but not parsed yet when reading paused for a control answer. Reading itself uses a
    // buffer of its thread, so an idle subscriber holds no read buffer at all.
    std::vector<std::uint8_t> unparsed_;
    std::size_t unparsedPosition_ = 0;
};

} // namespace platform::websocket
