#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/error.hpp"
#include "platform/net/socket_count.hpp"
#include "platform/websocket/detail/frame_parser.hpp"

namespace platform::websocket {

class Connection;

// Told when a data message has been written, or has failed.
class MessageWriteObserver {
public:
    virtual ~MessageWriteObserver() = default;
    virtual void MessageWritten(Connection& connection, const Error& error) = 0;
};

// Told what reading a connection comes to. Both calls run on the connection's strand.
class ReadObserver {
public:
    virtual ~ReadObserver() = default;
    // The peer sent a close frame; the answer goes out after this returns.
    virtual void PeerClosing(Connection& connection, int code, std::string_view reason) = 0;
    // Reading has ended, for good; why says how ("websocket: close 1000 (normal)", …).
    virtual void ReadEnded(Connection& connection, const Error& why) = 0;
};

// The server side of one websocket connection after the handshake. Reading and asynchronous writing run
// on the connection's own strand (the socket's executor); the write state is also guarded by a mutex,
// so that a message can be handed to the kernel directly from the broadcasting thread when nothing else
// is being written: the usual case costs one non-blocking send and no hand-over between threads. Only
// what the kernel does not take at once is finished asynchronously on the strand.
//
// Writing: at most one data message at a time (callers serialise them), plus the control frames the
// reader answers with; frames go out whole and in order. The first failed write is remembered: every
// later write fails at once, with ErrEarlierWriteFailed. A write cut off by its time limit leaves a
// partial frame behind, so the connection is closed.
//
// A plain stream (an HTTP answer that lasts as long as the connection, such as an event stream) uses
// the same writing with no framing of its own: what the peer sends is read and discarded until it
// ends, and going away ends the stream after what is being written.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Stream { Websocket, Plain };

    // The ticket counts the socket among the open ones until the connection closes it.
    Connection(boost::asio::ip::tcp::socket socket, std::string remoteAddress, platform::net::SocketTicket ticket,
               Stream stream = Stream::Websocket);

    const std::string& RemoteAddress() const { return remoteAddress_; }
    boost::asio::any_io_executor GetExecutor() { return socket_.get_executor(); }

    // Starts writing a prebuilt message frame; observer->MessageWritten follows exactly once.
    // Call from any thread; frame must stay unchanged (it is shared with other connections). The id
    // names this write for AbortMessageWrite.
    void StartMessageWrite(const std::shared_ptr<const std::string>& frame, MessageWriteObserver* observer,
                           std::uint64_t id);
    // The same, for callers that count many writes themselves: when the write is over inside the call
    // (the kernel took the whole frame, or it was refused or failed) its outcome is returned and the
    // observer is not told; otherwise nothing is returned and observer->MessageWritten follows once.
    // The frame is shared (not copied, nor its count touched) only when it has to wait.
    // With moreFollows the kernel may hold the frame back until the next write to this connection
    // (MSG_MORE), so that both go out in one segment; the next write without it, a write that has to
    // wait, or PushHeld sends what was held.
    std::optional<Error> TryMessageWrite(const std::shared_ptr<const std::string>& frame,
                                         MessageWriteObserver* observer, std::uint64_t id, bool moreFollows = false);
    // Sends at once whatever the kernel holds back from a write with moreFollows; does nothing (and
    // makes no system call) when nothing is held. Call from any thread.
    void PushHeld();
    // Gives up on the data message with this id if it is still being written or waiting (its time
    // limit has passed); does nothing once it is done.
    void AbortMessageWrite(std::uint64_t id);

    // Reads frames until the connection ends, discarding data, answering pings and close frames, and
    // closing with 1002 on a protocol violation; then tells the observer once. Reading keeps no
    // coroutine alive: an idle subscriber costs only its connection object and one pending read.
    void StartReading(ReadObserver* observer);

    // Closes the network connection; no frame is sent.
    Error Close();

    // The server is going away: sends a close frame with 1001 after what is being written (a plain
    // stream: ends its sending side there), refuses data messages from then on and keeps reading, so
    // that the peer's close frame (or end) ends the connection as usual. Call from any thread; does
    // nothing once a close frame has been sent.
    void GoAway();

    static const Error ErrWriteTimeout;
    // Refuses every write after a failed one, with the first failure's text as its detail.
    static const Error ErrEarlierWriteFailed;

private:
    // What reading does once a control frame it queued has gone out (or failed).
    enum class AfterControl { ResumeReading, EndReading, Nothing, EndStream };

    struct Outgoing {
        std::shared_ptr<const std::string> frame; // stays put while the queue grows
        std::size_t offset = 0;                   // bytes of it already handed to the kernel
        MessageWriteObserver* observer = nullptr; // data messages
        std::uint64_t id = 0;
        bool isControl = false;
        AfterControl after = AfterControl::ResumeReading;
    };

    // Why a new write cannot go out, or no error. Requires mutex_.
    Error RefusalLocked(bool isControl) const;
    // Closes the socket; requires mutex_ (a direct send never races with the descriptor's reuse).
    void CloseLocked();
    // Sends from offset on without waiting; 0 when all went out, else the errno that stopped it.
    int SendNow(const std::string& frame, std::size_t& offset, bool moreFollows = false);

    void WriteNext();
    void Written(const boost::system::error_code& ec);
    void Settle(Outgoing& outgoing, const Error& error);
    void QueueControl(std::string frame, AfterControl after);

    void ReadMore();
    void Readable(const boost::system::error_code& ec);
    // Parses what arrived; true when reading pauses for a control answer (consumed says how far it got).
    bool Parse(std::span<const std::uint8_t> data, std::size_t& consumed);
    void ResumeReading();
    void EndReading(const Error& why);
    // False when a close frame had been sent already.
    bool MarkCloseSent();
    Error ReadError(const boost::system::error_code& ec) const;

    boost::asio::ip::tcp::socket socket_;
    std::string remoteAddress_;
    Stream stream_;
    platform::net::SocketTicket ticket_; // released with mutex_ held, when the socket is closed

    int descriptor_;
    mutable std::mutex mutex_;    // guards the write state below
    std::vector<Outgoing> queue_; // front is being written when writing_
    bool writing_ = false;        // the strand owns the queue: a write is in flight or about to start
    bool asyncStarted_ = false;   // the front's asynchronous write has been started
    bool closeSent_ = false;
    bool closed_ = false;
    bool aborted_ = false;
    bool held_ = false; // the kernel may hold back the last frame sent (moreFollows)
    Error firstWriteError_;
    boost::asio::cancellation_signal cancelWrite_;
    std::unique_ptr<boost::asio::steady_timer> controlTimer_;

    ReadObserver* readObserver_ = nullptr;
    detail::FrameParser parser_;
    Error readEndError_; // why reading ends once the close frame queued for it has gone out
    // Bytes read but not parsed yet when reading paused for a control answer. Reading itself uses a
    // buffer of its thread, so an idle subscriber holds no read buffer at all.
    std::vector<std::uint8_t> unparsed_;
    std::size_t unparsedPosition_ = 0;
};

} // namespace platform::websocket
