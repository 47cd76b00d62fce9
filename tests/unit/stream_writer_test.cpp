// The stream writer under both subscriber protocols, over real loopback connections whose peers read
// when the test says so: small kernel buffers make a peer that does not read hold up the writer after
// a few kilobytes. Most cases run the io_context on the test's own thread, step by step, so that what
// the writer does inside a call and what it leaves for later is seen exactly.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <linux/sockios.h>

#include "platform/http/event_stream_connection.hpp"
#include "platform/net/socket_count.hpp"
#include "platform/net/stream_writer.hpp"
#include "platform/websocket/connection.hpp"
#include "platform/websocket/detail/frame.hpp"
#include "platform/websocket/message.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using platform::Error;
using platform::net::SharedBytes;
using platform::net::StreamLimits;
using platform::net::StreamStop;
using platform::net::StreamWriter;
using platform::net::WriteBatch;
using Clock = std::chrono::steady_clock;

// Long enough for anything that is bound to happen, even on a loaded machine.
constexpr auto patience = 10s;

// Bytes that differ along their length, so that a reordered or repeated piece shows.
SharedBytes Bytes(std::size_t size, char seed = 'a')
{
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (seed - 'a' + i * 7 + i / 26) % 26);
    return std::make_shared<const std::string>(std::move(text));
}

// Up to count bytes from the peer; fewer when its stream ends or nothing comes for a long time.
std::string Receive(tcp::socket& peer, std::size_t count)
{
    std::string received;
    std::vector<char> chunk(1 << 16);
    while (received.size() < count) {
        pollfd wanted{peer.native_handle(), POLLIN, 0};
        if (::poll(&wanted, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) <= 0) break;
        ssize_t size = ::recv(peer.native_handle(), chunk.data(), std::min(chunk.size(), count - received.size()), 0);
        if (size <= 0) break;
        received.append(chunk.data(), static_cast<std::size_t>(size));
    }
    return received;
}

struct StreamEnd {
    std::string received;
    bool ended = false; // an orderly end of the stream, not a reset or a long silence
};

StreamEnd ReceiveToEnd(tcp::socket& peer)
{
    StreamEnd end;
    std::vector<char> chunk(1 << 16);
    for (;;) {
        pollfd wanted{peer.native_handle(), POLLIN, 0};
        if (::poll(&wanted, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) <= 0) return end;
        ssize_t size = ::recv(peer.native_handle(), chunk.data(), chunk.size(), 0);
        if (size < 0) return end;
        if (size == 0) {
            end.ended = true;
            return end;
        }
        end.received.append(chunk.data(), static_cast<std::size_t>(size));
    }
}

// Bytes the kernel holds for the connection and has not sent yet.
int Unsent(int descriptor)
{
    int unsent = -1;
    ::ioctl(descriptor, SIOCOUTQNSD, &unsent);
    return unsent;
}

// Nothing more is waiting to be read, nor comes soon.
bool Quiet(tcp::socket& peer)
{
    pollfd wanted{peer.native_handle(), POLLIN, 0};
    return ::poll(&wanted, 1, 100) == 0;
}

// Records how reading a stream ended.
class EndRecord : public platform::net::StreamObserver {
public:
    void PeerClosing(StreamWriter&, int code, std::string_view) override { closeCode = code; }
    void ReadEnded(StreamWriter&, const Error& why) override { ended = why; }
    std::optional<int> closeCode;
    std::optional<Error> ended;
};

enum class Protocol { Websocket, EventStream };

class StreamWriterTest : public ::testing::Test {
protected:
    // Small: the kernel holds a few kilobytes for a peer that does not read. Large: tens of kilobytes
    // go into the kernel at once.
    enum class Buffers { Small, Large };

    struct Pair {
        std::shared_ptr<StreamWriter> writer;
        tcp::socket& peer;
        int descriptor;         // the writer's
        std::size_t filled = 0; // bytes written around the writer to make it stuck
    };

    Pair Connect(Protocol protocol, Buffers buffers, StreamLimits limits = {1h, 64 << 20}, bool stuck = false)
    {
        auto& peer = peers_.emplace_back(peerIo_);
        peer.open(tcp::v4());
        if (buffers == Buffers::Small) peer.set_option(asio::socket_base::receive_buffer_size(4096));
        peer.connect(acceptor_.local_endpoint());
        tcp::socket server(io_);
        acceptor_.accept(server);
        server.set_option(tcp::no_delay(true));
        server.set_option(asio::socket_base::send_buffer_size(buffers == Buffers::Small ? 4096 : 256 * 1024));
        const std::size_t filled = stuck ? FillUntilStuck(server) : 0;
        const int descriptor = server.native_handle();
        std::shared_ptr<StreamWriter> writer;
        if (protocol == Protocol::Websocket) {
            writer = std::make_shared<platform::websocket::Connection>(std::move(server), "peer",
                                                                       platform::net::SocketTicket(), limits);
        } else {
            writer = std::make_shared<platform::http::EventStreamConnection>(std::move(server), "peer",
                                                                             platform::net::SocketTicket(), limits);
        }
        return {writer, peer, descriptor, filled};
    }

    // Fills the kernel's buffers towards a peer that does not read, until they stay full; returns how
    // many bytes it wrote.
    static std::size_t FillUntilStuck(tcp::socket& server)
    {
        const std::string chunk(4096, 'z');
        std::size_t filled = 0;
        for (int refusals = 0; refusals < 3;) {
            ssize_t sent = ::send(server.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                filled += static_cast<std::size_t>(sent);
                refusals = 0;
            } else {
                ++refusals; // acknowledgements still on their way may free some room
                std::this_thread::sleep_for(20ms);
            }
        }
        return filled;
    }

    // Runs what is ready on the io_context until the condition holds (or patience runs out).
    template <class Condition>
    bool RunUntil(Condition condition)
    {
        const auto deadline = Clock::now() + patience;
        while (!condition()) {
            if (Clock::now() > deadline) return false;
            io_.restart();
            io_.run_for(5ms);
        }
        return true;
    }

    // Declared first, so that it goes last: pending handlers hold writers.
    asio::io_context io_;
    asio::io_context peerIo_; // never run: the peers' sockets are used blocking
    tcp::acceptor acceptor_{peerIo_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::deque<tcp::socket> peers_;
};

// What a writer puts on the wire around each message: nothing (the protocols frame their messages
// before they are handed over).
TEST_F(StreamWriterTest, WhatTheKernelTakesGoesOutInsideTheCallInOrder)
{
    for (Protocol protocol : {Protocol::Websocket, Protocol::EventStream}) {
        Pair pair = Connect(protocol, Buffers::Large);
        std::string expected;
        for (char seed : {'a', 'b', 'c'}) {
            SharedBytes message = Bytes(1000, seed);
            pair.writer->Send(message);
            expected += *message;
        }
        // The io_context has not run: what arrives went to the kernel inside the calls.
        EXPECT_EQ(Receive(pair.peer, expected.size()), expected);
        EXPECT_EQ(pair.writer->Stopped(), StreamStop::None);
    }
}

// A peer that reads slowly gets its whole queue, in order, as it reads; nobody waits for it meanwhile.
TEST_F(StreamWriterTest, QueueIsWrittenAsThePeerReads)
{
    Pair pair = Connect(Protocol::Websocket, Buffers::Small);
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        SharedBytes message = Bytes(16 * 1024 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
        pair.writer->Send(message); // returns with most of it queued
        expected += *message;
    }
    std::string received;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        received = Receive(pair.peer, expected.size());
        done = true;
    });
    RunUntil([&] { return done.load(); });
    reader.join();
    EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size() << " bytes";
    EXPECT_EQ(pair.writer->Stopped(), StreamStop::None);
}

// Each limit drops the peer: the oldest unwritten message waiting longer than the time limit, the
// queue holding more than its bound. The rest of the queue is dropped; the peer gets the rest of a
// message cut short, then (a websocket) a close frame with 1008 and "too slow", then the end; reading
// ends with the protocol's own text.
TEST_F(StreamWriterTest, PeerTooSlowForALimitIsDropped)
{
    struct Case {
        const char* name;
        Protocol protocol;
        StreamLimits limits;
        std::size_t messages; // of 1 KB, handed over at once
        StreamStop stop;
        Error error;
    };
    const Case cases[] = {
        {"websocket, time",
         Protocol::Websocket,
         {300ms, 64 << 20},
         3,
         StreamStop::TooOld,
         platform::websocket::Connection::ErrWriteTimeout},
        {"websocket, bytes",
         Protocol::Websocket,
         {1h, 16 * 1024},
         40,
         StreamStop::TooMuchQueued,
         platform::websocket::Connection::ErrTooMuchQueued},
        {"event stream, time",
         Protocol::EventStream,
         {300ms, 64 << 20},
         3,
         StreamStop::TooOld,
         platform::http::EventStreamConnection::ErrWriteTimeout},
        {"event stream, bytes",
         Protocol::EventStream,
         {1h, 16 * 1024},
         40,
         StreamStop::TooMuchQueued,
         platform::http::EventStreamConnection::ErrTooMuchQueued},
    };
    constexpr std::size_t messageSize = 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair = Connect(c.protocol, Buffers::Small, c.limits, true);
        EndRecord end;
        pair.writer->StartReading(&end);
        const auto start = Clock::now();
        std::string handed;
        for (std::size_t i = 0; i < c.messages; ++i) {
            SharedBytes message = Bytes(messageSize, static_cast<char>('a' + i % 26));
            pair.writer->Send(message);
            handed += *message;
        }
        if (c.stop == StreamStop::TooMuchQueued) {
            EXPECT_EQ(pair.writer->Stopped(), c.stop) << "dropped inside the call that went over the bound";
        } else {
            EXPECT_EQ(pair.writer->Stopped(), StreamStop::None) << "dropped before its time";
            ASSERT_TRUE(RunUntil([&] { return pair.writer->Stopped() != StreamStop::None; }));
            EXPECT_GE(Clock::now() - start, c.limits.oldestUnwritten);
        }
        EXPECT_EQ(pair.writer->Stopped(), c.stop);
        pair.writer->Send(Bytes(10, 'q')); // dropped unsent
        if (c.protocol == Protocol::Websocket) {
            EXPECT_FALSE(end.ended.has_value()) << "ended before its goodbye";
        }
        // Now the peer reads: it gets what the kernel took, the rest of a message cut short, the goodbye.
        StreamEnd received;
        std::thread reader([&] { received = ReceiveToEnd(pair.peer); });
        ASSERT_TRUE(RunUntil([&] { return end.ended.has_value(); }));
        reader.join();
        EXPECT_TRUE(end.ended->Is(c.error)) << end.ended->Text();
        EXPECT_TRUE(received.ended);
        const std::string filler(pair.filled, 'z');
        const std::string goodbye =
            c.protocol == Protocol::Websocket ? platform::websocket::detail::MakeCloseFrame(1008, "too slow") : "";
        ASSERT_TRUE(received.received.starts_with(filler));
        ASSERT_TRUE(received.received.ends_with(goodbye));
        const std::string taken =
            received.received.substr(filler.size(), received.received.size() - filler.size() - goodbye.size());
        EXPECT_EQ(taken.size() % messageSize, 0u) << "whole messages only";
        EXPECT_LT(taken.size(), handed.size());
        EXPECT_TRUE(handed.starts_with(taken)) << taken.size() << " bytes of the messages arrived";
    }
}

// A dropped peer that does not read either is cut off once its goodbye has had its time.
TEST_F(StreamWriterTest, DroppedPeerThatTakesNothingMoreIsClosedAfterTheGoodbyeTime)
{
    Pair pair = Connect(Protocol::Websocket, Buffers::Small, {1h, 4096}, true);
    EndRecord end;
    pair.writer->StartReading(&end);
    for (int i = 0; i < 10; ++i) pair.writer->Send(Bytes(1024));
    ASSERT_EQ(pair.writer->Stopped(), StreamStop::TooMuchQueued);
    const auto dropped = Clock::now();
    ASSERT_TRUE(RunUntil([&] { return end.ended.has_value(); }));
    EXPECT_GE(Clock::now() - dropped, platform::net::goodbyeTimeLimit - 50ms);
    EXPECT_TRUE(end.ended->Is(platform::websocket::Connection::ErrTooMuchQueued)) << end.ended->Text();
}

// A failed write drops the peer with the system's reason.
TEST_F(StreamWriterTest, FailedWriteDropsThePeer)
{
    for (Protocol protocol : {Protocol::Websocket, Protocol::EventStream}) {
        Pair pair = Connect(protocol, Buffers::Small);
        EndRecord end;
        pair.writer->StartReading(&end);
        // An abortive close: the next write meets a reset.
        pair.peer.set_option(asio::socket_base::linger(true, 0));
        pair.peer.close();
        ASSERT_TRUE(RunUntil([&] {
            if (pair.writer->Stopped() == StreamStop::None && !end.ended) pair.writer->Send(Bytes(100));
            return end.ended.has_value();
        }));
        if (pair.writer->Stopped() == StreamStop::Failed) {
            const char* prefix =
                protocol == Protocol::Websocket ? "websocket: write failed: " : "event stream: write failed: ";
            EXPECT_TRUE(end.ended->Text().starts_with(prefix)) << end.ended->Text();
        } // else reading saw the reset first, which ends the stream as well
        EXPECT_FALSE(pair.writer->Stopped() == StreamStop::TooOld ||
                     pair.writer->Stopped() == StreamStop::TooMuchQueued);
    }
}

// While a batch is open, what is handed over only queues; its close writes each writer's queue at once.
TEST_F(StreamWriterTest, BatchHoldsMessagesUntilItCloses)
{
    Pair first = Connect(Protocol::Websocket, Buffers::Large);
    Pair second = Connect(Protocol::EventStream, Buffers::Large);
    std::string expected;
    {
        WriteBatch batch;
        for (char seed : {'a', 'b', 'c'}) {
            SharedBytes message = Bytes(500, seed);
            first.writer->Send(message, &batch);
            second.writer->Send(message, &batch);
            expected += *message;
        }
        EXPECT_TRUE(Quiet(first.peer));
        EXPECT_TRUE(Quiet(second.peer));
        batch.Close();
    } // closed once more as it goes: nothing is written twice
    EXPECT_EQ(Receive(first.peer, expected.size()), expected);
    EXPECT_EQ(Receive(second.peer, expected.size()), expected);
    EXPECT_TRUE(Quiet(first.peer));
}

// Going away: a websocket gets a close frame with 1001 after what is queued, an event stream's sending
// side ends there; messages handed over afterwards are not sent.
TEST_F(StreamWriterTest, GoingAwayComesAfterWhatIsQueued)
{
    for (Protocol protocol : {Protocol::Websocket, Protocol::EventStream}) {
        Pair pair = Connect(protocol, Buffers::Large);
        SharedBytes message = Bytes(2000);
        pair.writer->Send(message);
        pair.writer->GoAway();
        pair.writer->Send(Bytes(10, 'q'));
        RunUntil([&] { return Unsent(pair.descriptor) == 0; });
        io_.restart();
        io_.poll();
        if (protocol == Protocol::Websocket) {
            const std::string close = platform::websocket::detail::MakeCloseFrame(1001);
            EXPECT_EQ(Receive(pair.peer, message->size() + close.size()), *message + close);
            EXPECT_TRUE(Quiet(pair.peer));
        } else {
            StreamEnd received = ReceiveToEnd(pair.peer);
            EXPECT_TRUE(received.ended);
            EXPECT_EQ(received.received, *message);
        }
    }
}

} // namespace
