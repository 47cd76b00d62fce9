#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/error.hpp"
#include "platform/websocket/frame_parser.hpp"

namespace platform::websocket {

class Connection;

// Told when a data message has been written, or has failed.
class MessageWriteObserver {
public:
    virtual ~MessageWriteObserver() = default;
    virtual void MessageWritten(Connection& connection, const Error& error) = 0;
};

// The server side of one websocket connection after the handshake. Every operation on the socket runs
// on the connection's own strand (the socket's executor), so writes to different connections proceed
// in parallel while each connection's frames go out whole and in order.
//
// Writing: at most one data message at a time (callers serialise them), plus the control frames the
// reader answers with. The first failed write is remembered: every later write fails at once with
// it. A write cut off by its time limit leaves a partial frame behind, so the connection is closed.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(boost::asio::ip::tcp::socket socket, std::string remoteAddress);

    const std::string& RemoteAddress() const { return remoteAddress_; }
    boost::asio::any_io_executor GetExecutor() { return socket_.get_executor(); }

    // Starts writing a prebuilt message frame; observer->MessageWritten follows exactly once.
    // Call from any thread; frame must stay unchanged (it is shared with other connections).
    void StartMessageWrite(std::shared_ptr<const std::string> frame, MessageWriteObserver* observer);
    // Gives up on the data message still being written or waiting (its time limit has passed).
    void AbortMessageWrite();

    // Reads frames until the connection ends, discarding data, answering pings and close frames, and
    // closing with 1002 on a protocol violation. onClose sees a peer's close code and reason before
    // the answer goes out. The result says why reading ended ("websocket: close 1000 (normal)", …).
    boost::asio::awaitable<Error> ReadUntilClosed(std::function<void(int code, std::string_view reason)> onClose);

    // Closes the network connection; no frame is sent.
    Error Close();

    static const Error ErrWriteTimeout;

private:
    struct Outgoing {
        std::shared_ptr<const std::string> frame; // data message
        std::string control;                      // or a control frame
        MessageWriteObserver* observer = nullptr;
        bool isControl = false;
    };

    void Enqueue(Outgoing outgoing);
    void WriteNext();
    void Written(const boost::system::error_code& ec);
    void FailQueued();
    boost::asio::awaitable<Error> WriteControl(std::string frame);
    Error ReadError(const boost::system::error_code& ec) const;

    boost::asio::ip::tcp::socket socket_;
    std::string remoteAddress_;

    std::vector<Outgoing> queue_; // front is being written when writing_
    bool writing_ = false;
    bool closeSent_ = false;
    bool aborted_ = false;
    Error firstWriteError_;
    boost::asio::cancellation_signal cancelWrite_;
    std::unique_ptr<boost::asio::steady_timer> controlTimer_;
    std::optional<boost::asio::any_completion_handler<void(Error)>> controlWritten_;

    FrameParser parser_;
    std::array<std::uint8_t, 256> readBuffer_{};
};

} // namespace platform::websocket
