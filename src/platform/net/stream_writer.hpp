#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/error.hpp"
#include "platform/net/socket_count.hpp"

namespace platform::net {

// Bytes as they go on the wire, made once and written unchanged to every stream that carries them.
using SharedBytes = std::shared_ptr<const std::string>;

class StreamWriter;

// Told what reading a stream comes to; runs on the stream's thread.
class StreamObserver {
public:
    virtual ~StreamObserver() = default;
    // The peer sent a close frame (websockets); the answer goes out after this returns.
    virtual void PeerClosing(StreamWriter& stream, int code, std::string_view reason) = 0;
    // Reading has ended, for good; why says how ("websocket: close 1000 (normal)", a write's failure, ...).
    virtual void ReadEnded(StreamWriter& stream, const Error& why) = 0;
};

// Several messages handed to many writers at once: while the batch is open a writer only queues what
// it is given; closing the batch writes each writer's queue with one system call, so that the messages
// reach each peer together. Lives on the writers' thread, for one synchronous run of hand-overs.
class WriteBatch {
public:
    WriteBatch() = default;
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;
    ~WriteBatch() { Close(); }

    // Writes what the batch held back; the batch may be used again afterwards.
    void Close();

private:
    friend class StreamWriter;
    std::vector<std::shared_ptr<StreamWriter>> held_;
};

// How long a dropped peer is given to take the rest of a message cut short and the goodbye.
inline constexpr auto goodbyeTimeLimit = std::chrono::seconds(1);

// What makes a writer give up on its peer.
struct StreamLimits {
    std::chrono::steady_clock::duration oldestUnwritten = std::chrono::seconds(5); // age of the oldest message
    std::size_t maxQueuedBytes = 4096 * 1024; // unwritten bytes of the messages in the queue
};

// Whether a message counts among those MessagesWritten reports (a keep-alive comment does not).
enum class MessageCount { Counted, Uncounted };

// Why a writer stopped writing for good: the oldest message waited too long, too much was queued, a
// write failed, or the peer was silent for too long (it did not answer the protocol's ping).
enum class StreamStop { None, TooOld, TooMuchQueued, Failed, PeerSilent };

// The error texts of one protocol, so that a stopped stream says what it was.
struct StreamErrors {
    Error timedOut;      // the oldest message waited longer than the limit
    Error tooMuchQueued; // the queue grew over its bound
    std::string failed;  // prefix of a failed system call's text
};

// One connection that a server writes messages to for long: the socket, its queue of shared
// messages, and the two limits that drop a peer who reads too slowly. No protocol: websockets and
// event streams frame their messages and read on top of it. Every call, and every completion, runs on
// the thread of the socket's executor (one thread; nothing is locked); a message handed over never
// waits for the peer: it is queued, and the queue is written, as many messages in one system call as
// it holds, as fast as the peer reads.
class StreamWriter : public std::enable_shared_from_this<StreamWriter> {
public:
    // errors must outlive the writer (one per protocol, not one per connection).
    StreamWriter(boost::asio::ip::tcp::socket socket, std::string remoteAddress, SocketTicket ticket,
                 StreamLimits limits, const StreamErrors& errors);
    virtual ~StreamWriter() = default;
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    const std::string& RemoteAddress() const { return remoteAddress_; }
    boost::asio::any_io_executor GetExecutor() { return socket_.get_executor(); }

    // Queues a message, counted against both limits, and writes at once what the kernel takes (while
    // a batch is open: when it closes). Does nothing once the writer has stopped.
    void Send(const SharedBytes& message, WriteBatch* batch = nullptr, MessageCount count = MessageCount::Counted)
    {
        Send(message, batch, count, std::chrono::steady_clock::now());
    }
    // The same, queued at the given time (a caller that hands one message to many writers reads the clock once).
    void Send(const SharedBytes& message, WriteBatch* batch, MessageCount count,
              std::chrono::steady_clock::time_point queuedAt);

    // Counted messages whose last byte the kernel has taken.
    std::uint64_t MessagesWritten() const { return messagesWritten_; }
    // When bytes last went out to the peer (messages and control frames alike) or last arrived from it;
    // at first the writer's making.
    std::chrono::system_clock::time_point LastActivity() const { return lastActivity_; }

    // Why the writer stopped (None while it writes) and the error that says so.
    StreamStop Stopped() const { return stop_; }
    const Error& StopError() const { return stopError_; }

    // Closes the network connection; nothing more is sent, and what is queued is dropped.
    Error Close();

    // Reads until the connection ends, doing what the protocol asks of what the peer sends (Readable);
    // then tells the observer once. Reading keeps no coroutine alive: an idle peer costs its object and
    // one wait.
    void StartReading(StreamObserver* observer);
    // The server is going away: says so the protocol's way after what is queued, refuses messages
    // from then on and keeps reading, so that the peer's answer (or end) ends the stream as usual.
    virtual void GoAway() = 0;
    // Asks a peer that has been quiet whether it is still there, for protocols that can (a websocket
    // ping), and gives up on one that does not answer; called now and then by whoever watches the
    // stream, on its thread. interval: how long a quiet peer is left alone; zero: pings are off. A
    // protocol that cannot ask does nothing (the default).
    virtual void CheckPeer(std::chrono::steady_clock::time_point, std::chrono::steady_clock::duration) {}

protected:
    // A frame of the protocol's own (a pong, a close frame), queued behind the messages and not
    // counted against the limits; written(error) runs once it is out or can never be.
    void SendControl(SharedBytes frame, std::function<void(const Error&)> written);
    // Messages handed over from now on are dropped unsent (a close frame has been queued).
    void RefuseMessages() { messagesRefused_ = true; }
    // The writer gives up on the peer: the queue is dropped but for the rest of a message cut short,
    // the protocol may queue a last frame (BeforeDrop), and once that is out, or goodbyeTimeLimit has
    // passed, the connection closes; whoever reads it learns of the end from the read the close ends.
    void Drop(StreamStop why, Error error);
    // Called once by Drop (not for a failed write): a goodbye may be queued with SendControl.
    virtual void BeforeDrop(StreamStop) {}

    // Waits until the peer has sent something (or the connection ended), then calls Readable.
    void ReadMore();
    // The protocol reads what has arrived without waiting, and calls ReadMore or EndReading.
    virtual void Readable(const boost::system::error_code& ec) = 0;
    // Tells the observer, once, that reading has ended and why.
    void EndReading(const Error& why);
    StreamObserver* ReadObserver() const { return readObserver_; }

    boost::asio::ip::tcp::socket& Socket() { return socket_; }
    bool Closed() const { return closed_; }

private:
    friend class WriteBatch;

    struct Queued {
        SharedBytes bytes;
        std::chrono::steady_clock::time_point queuedAt;
        std::function<void(const Error&)> written; // control frames only
        bool counted = false;                      // among MessagesWritten once out
    };

    // Writes as much of the queue as the kernel takes, then waits for room if anything is left.
    void Flush();
    void MarkActivity();
    void WaitForRoom();
    void ArmAgeTimer();
    void ArmTimer(std::chrono::steady_clock::time_point at);
    void TimerFired();
    void CheckQueuedBytes();
    void Fail(const Error& error);

    boost::asio::ip::tcp::socket socket_;
    std::string remoteAddress_;
    SocketTicket ticket_; // released when the socket is closed
    StreamLimits limits_;
    const StreamErrors& errors_;
    StreamObserver* readObserver_ = nullptr; // until reading ends

    std::vector<Queued> queue_; // from queueFront_ on: not written yet
    std::size_t queueFront_ = 0;
    std::size_t frontOffset_ = 0; // bytes of the front already written
    std::size_t queuedBytes_ = 0; // unwritten bytes of the messages (not of control frames)
    bool waitingForRoom_ = false;
    bool inBatch_ = false;
    bool messagesRefused_ = false;
    bool closed_ = false;
    StreamStop stop_ = StreamStop::None;
    Error stopError_;
    // The oldest message's limit, then the goodbye's; made when the queue first has to wait.
    std::unique_ptr<boost::asio::steady_timer> timer_;
    bool timerArmed_ = false;
    std::uint64_t messagesWritten_ = 0;
    std::chrono::system_clock::time_point lastActivity_ = std::chrono::system_clock::now(); // then coarse
};

} // namespace platform::net
