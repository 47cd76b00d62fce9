// The websocket write path over real loopback connections whose peers read when the test says so: small
// kernel buffers make a peer that does not read block the writer after a few kilobytes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <linux/sockios.h>

#include "platform/net/socket_count.hpp"
#include "platform/websocket/connection.hpp"
#include "platform/websocket/fan_out.hpp"
#include "platform/websocket/message.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using platform::Error;
using platform::websocket::Connection;
using platform::websocket::FanOut;
using platform::websocket::MakeSharedTextFrame;
using platform::websocket::NextWriteId;
using platform::websocket::SharedFrame;
using platform::websocket::StartLoneWrite;
using Clock = std::chrono::steady_clock;

// Long enough for anything that is bound to happen, even on a loaded machine.
constexpr auto patience = 10s;

// A payload whose bytes differ along its length, so that a reordered or repeated piece shows.
SharedFrame Frame(std::size_t size, char seed = 'a')
{
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (seed - 'a' + i * 7 + i / 26) % 26);
    return MakeSharedTextFrame(text);
}

// What one message write reported, and where.
class WriteReport : public platform::websocket::MessageWriteObserver {
public:
    explicit WriteReport(std::atomic<int>& sequence) : sequence_(sequence) {}

    void MessageWritten(Connection&, const Error& error) override
    {
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
        thread_ = std::this_thread::get_id();
        order_ = ++sequence_;
        changed_.notify_all();
    }

    // The first report, once it has come; nullopt when it does not come in time.
    std::optional<Error> Wait()
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, patience, [this] { return !errors_.empty(); })) return std::nullopt;
        return errors_.front();
    }

    std::size_t Count() const
    {
        std::lock_guard lock(mutex_);
        return errors_.size();
    }

    // Whether the report came on this thread, during the call that started the write.
    bool CameOnThisThread() const
    {
        std::lock_guard lock(mutex_);
        return thread_ == std::this_thread::get_id();
    }

    // Which report this was among all reports of the test, counted from 1.
    int Order() const
    {
        std::lock_guard lock(mutex_);
        return order_;
    }

private:
    std::atomic<int>& sequence_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Error> errors_;
    std::thread::id thread_;
    int order_ = 0;
};

// A write refused because an earlier one failed names that failure.
void ExpectRefusedAfter(const Error& refusal, const Error& first)
{
    EXPECT_TRUE(refusal.Is(Connection::ErrEarlierWriteFailed)) << refusal.Text();
    EXPECT_TRUE(refusal.Text().ends_with(": " + first.Text())) << refusal.Text();
}

// The calls of a failure handler, kept alive by the handler itself: a lone write may outlive its caller.
class Failures {
public:
    static std::shared_ptr<Failures> New() { return std::make_shared<Failures>(); }

    static FanOut::FailureHandler Handler(const std::shared_ptr<Failures>& failures)
    {
        return [failures](Connection& connection, const Error& error) {
            std::lock_guard lock(failures->mutex_);
            failures->calls_.push_back({&connection, error, Clock::now()});
            failures->changed_.notify_all();
        };
    }

    struct Call {
        Connection* connection;
        Error error;
        Clock::time_point when;
    };

    std::vector<Call> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    bool WaitFor(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return calls_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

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

class WebsocketWrite : public ::testing::Test {
protected:
    // Small: the kernel holds a few kilobytes for a peer that does not read. Large: a frame of tens of
    // kilobytes goes into the kernel at once.
    enum class Buffers { Small, Large };

    struct Pair {
        std::shared_ptr<Connection> connection;
        tcp::socket& peer;
        int descriptor; // the connection's
    };

    Pair Connect(Buffers buffers, bool stuck = false)
    {
        auto& peer = peers_.emplace_back(peerIo_);
        peer.open(tcp::v4());
        if (buffers == Buffers::Small) peer.set_option(asio::socket_base::receive_buffer_size(4096));
        peer.connect(acceptor_.local_endpoint());
        // The connection's strand of its own, as the server gives each accepted socket.
        tcp::socket server(asio::make_strand(io_));
        acceptor_.accept(server);
        server.set_option(tcp::no_delay(true));
        server.set_option(asio::socket_base::send_buffer_size(buffers == Buffers::Small ? 4096 : 256 * 1024));
        if (stuck) FillUntilStuck(server);
        const int descriptor = server.native_handle();
        auto connection = std::make_shared<Connection>(std::move(server), "peer", platform::net::SocketTicket());
        return {connection, peer, descriptor};
    }

    // Fills the kernel's buffers towards a peer that does not read, until they stay full.
    static void FillUntilStuck(tcp::socket& server)
    {
        const std::string chunk(4096, 'z');
        for (int refusals = 0; refusals < 3;) {
            if (::send(server.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
                refusals = 0;
            } else {
                ++refusals; // acknowledgements still on their way may free some room
                std::this_thread::sleep_for(20ms);
            }
        }
    }

    WriteReport& NewReport() { return reports_.emplace_back(sequence_); }

    // Starts the io threads; until then nothing runs on a connection's strand or on a timer.
    void RunIo()
    {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    // Returns once everything queued on the connection's strand so far has run.
    static void Settled(const std::shared_ptr<Connection>& connection)
    {
        asio::post(connection->GetExecutor(), asio::use_future).get();
    }

    // Runs a fan-out on the io threads.
    std::future<void> StartFanOut(FanOut& fanOut, const std::vector<std::shared_ptr<Connection>>& connections,
                                  SharedFrame frame, Clock::duration timeLimit)
    {
        return asio::co_spawn(io_, fanOut.Write(connections, std::move(frame), timeLimit), asio::use_future);
    }

    void TearDown() override
    {
        work_.reset();
        io_.stop();
        for (std::thread& thread : threads_) thread.join();
    }

    // Declared first, so that it goes last: pending handlers hold connections.
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    asio::io_context peerIo_; // never run: the peers' sockets are used blocking
    tcp::acceptor acceptor_{peerIo_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::deque<tcp::socket> peers_;
    std::atomic<int> sequence_{0};
    std::deque<WriteReport> reports_;
    std::vector<std::thread> threads_;
};

TEST_F(WebsocketWrite, FrameTheKernelTakesIsReportedInsideTheCall)
{
    // Payload sizes around the length encodings; the io threads do not run yet, so nothing but the
    // caller's own send can have written them.
    std::vector<std::pair<Pair, SharedFrame>> written;
    std::vector<std::uint64_t> ids;
    for (std::size_t size : {0u, 125u, 126u, 3000u}) {
        Pair pair = Connect(Buffers::Large);
        SharedFrame frame = Frame(size);
        WriteReport& report = NewReport();
        ids.push_back(NextWriteId());
        pair.connection->StartMessageWrite(frame, &report, ids.back());
        ASSERT_EQ(report.Count(), 1u) << size;
        EXPECT_TRUE(report.CameOnThisThread());
        EXPECT_FALSE(*report.Wait()) << report.Wait()->Text();
        EXPECT_EQ(Receive(pair.peer, frame->size()), *frame) << size;
        EXPECT_TRUE(Quiet(pair.peer));
        written.emplace_back(pair, frame);
    }

    // Giving up on a write that has finished changes nothing.
    RunIo();
    for (std::size_t i = 0; i < written.size(); ++i) {
        auto& [pair, frame] = written[i];
        pair.connection->AbortMessageWrite(ids[i]);
        Settled(pair.connection);
        EXPECT_EQ(reports_[i].Count(), 1u);
        WriteReport& next = NewReport();
        pair.connection->StartMessageWrite(frame, &next, NextWriteId());
        EXPECT_EQ(next.Wait().value_or(Error::New("no report")).Text(), "");
        EXPECT_EQ(Receive(pair.peer, frame->size()), *frame);
    }
}

TEST_F(WebsocketWrite, TryWriteReturnsWhatEndsInsideTheCallAndReportsOnlyTheRest)
{
    Pair pair = Connect(Buffers::Small);
    RunIo();
    // Taken by the kernel at once: the outcome is returned, nobody is told, and the connection keeps
    // no share of the frame.
    SharedFrame small = Frame(100, 's');
    WriteReport& smallReport = NewReport();
    std::optional<Error> outcome = pair.connection->TryMessageWrite(small, &smallReport, NextWriteId());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(*outcome) << outcome->Text();
    EXPECT_EQ(small.use_count(), 1);
    // Too large for the buffers: it waits, holding the frame, and is reported once written.
    SharedFrame large = Frame(1 << 20, 'l');
    WriteReport& largeReport = NewReport();
    EXPECT_FALSE(pair.connection->TryMessageWrite(large, &largeReport, NextWriteId()).has_value());
    EXPECT_GT(large.use_count(), 1);
    std::string expected = *small + *large;
    EXPECT_TRUE(Receive(pair.peer, expected.size()) == expected);
    EXPECT_EQ(largeReport.Wait().value_or(Error::New("no report")).Text(), "");
    Settled(pair.connection);
    EXPECT_EQ(smallReport.Count(), 0u);
    EXPECT_EQ(largeReport.Count(), 1u);
    // A connection that has failed refuses at once with its first error.
    ASSERT_FALSE(pair.connection->Close());
    Settled(pair.connection);
    outcome = pair.connection->TryMessageWrite(small, &smallReport, NextWriteId());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome);
    EXPECT_EQ(smallReport.Count(), 0u);
}

TEST_F(WebsocketWrite, FanOutReturnsWithoutWaitingWhenEveryFrameFits)
{
    std::vector<Pair> pairs;
    std::vector<std::shared_ptr<Connection>> connections;
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(Connect(Buffers::Large));
        connections.push_back(pairs.back().connection);
    }
    SharedFrame frame = Frame(20000);
    auto failures = Failures::New();
    // The io threads do not run: a fan-out that armed its timer or waited for a write would not end.
    FanOut fanOut(io_.get_executor(), Failures::Handler(failures));
    asio::io_context caller;
    auto done = asio::co_spawn(caller, fanOut.Write(connections, frame, 1h), asio::use_future);
    caller.run_for(patience);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    done.get();
    EXPECT_TRUE(failures->Calls().empty());
    for (Pair& pair : pairs) {
        EXPECT_EQ(Receive(pair.peer, frame->size()), *frame);
        EXPECT_TRUE(Quiet(pair.peer));
    }
}

TEST_F(WebsocketWrite, FullKernelBufferIsWrittenInTurnAsThePeerReads)
{
    Pair pair = Connect(Buffers::Small);
    RunIo();
    // The first message fills the kernel's buffers at once; the others wait behind it.
    SharedFrame frames[] = {Frame(1 << 20, 'a'), Frame(300000, 'b'), Frame(10, 'c')};
    WriteReport* reports[3];
    for (int i = 0; i < 3; ++i) {
        reports[i] = &NewReport();
        pair.connection->StartMessageWrite(frames[i], reports[i], NextWriteId());
    }
    Settled(pair.connection);
    for (WriteReport* report : reports) EXPECT_EQ(report->Count(), 0u);

    std::string expected = *frames[0] + *frames[1] + *frames[2];
    EXPECT_TRUE(Receive(pair.peer, expected.size()) == expected);
    for (int i = 0; i < 3; ++i) {
        std::optional<Error> error = reports[i]->Wait();
        ASSERT_TRUE(error.has_value()) << i;
        EXPECT_FALSE(*error) << error->Text();
        EXPECT_EQ(reports[i]->Order(), i + 1);
    }
    Settled(pair.connection);
    for (WriteReport* report : reports) EXPECT_EQ(report->Count(), 1u);
    EXPECT_TRUE(Quiet(pair.peer));
}

TEST_F(WebsocketWrite, QueuedMessageGivenUpBeforeItsFirstByteLeavesTheConnectionUsable)
{
    Pair pair = Connect(Buffers::Small);
    RunIo();
    SharedFrame inFlight = Frame(1 << 20, 'a'), givenUp = Frame(5000, 'b'), next = Frame(200, 'c');
    WriteReport &inFlightReport = NewReport(), &givenUpReport = NewReport(), &nextReport = NewReport();
    pair.connection->StartMessageWrite(inFlight, &inFlightReport, NextWriteId());
    const std::uint64_t givenUpId = NextWriteId();
    pair.connection->StartMessageWrite(givenUp, &givenUpReport, givenUpId);

    pair.connection->AbortMessageWrite(givenUpId);
    std::optional<Error> error = givenUpReport.Wait();
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->Is(Connection::ErrWriteTimeout)) << error->Text();
    EXPECT_EQ(inFlightReport.Count(), 0u);

    pair.connection->StartMessageWrite(next, &nextReport, NextWriteId());
    std::string expected = *inFlight + *next;
    EXPECT_TRUE(Receive(pair.peer, expected.size()) == expected);
    EXPECT_EQ(inFlightReport.Wait().value_or(Error::New("no report")).Text(), "");
    EXPECT_EQ(nextReport.Wait().value_or(Error::New("no report")).Text(), "");
    Settled(pair.connection);
    EXPECT_EQ(givenUpReport.Count(), 1u);
    EXPECT_TRUE(Quiet(pair.peer));
}

TEST_F(WebsocketWrite, MessageGivenUpInTheMiddleOfItsFrameClosesTheConnection)
{
    Pair pair = Connect(Buffers::Small);
    RunIo();
    SharedFrame cut = Frame(1 << 20, 'a'), waiting = Frame(100, 'b'), later = Frame(100, 'c');
    WriteReport &cutReport = NewReport(), &waitingReport = NewReport(), &laterReport = NewReport();
    const std::uint64_t cutId = NextWriteId();
    pair.connection->StartMessageWrite(cut, &cutReport, cutId);
    pair.connection->StartMessageWrite(waiting, &waitingReport, NextWriteId());

    pair.connection->AbortMessageWrite(cutId);
    for (WriteReport* report : {&cutReport, &waitingReport}) {
        std::optional<Error> error = report->Wait();
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->Is(Connection::ErrWriteTimeout)) << error->Text();
    }
    // The peer sees the start of the frame, then the end of the stream.
    StreamEnd end = ReceiveToEnd(pair.peer);
    EXPECT_TRUE(end.ended);
    EXPECT_GT(end.received.size(), 0u);
    EXPECT_LT(end.received.size(), cut->size());
    EXPECT_TRUE(cut->starts_with(end.received));

    // Every later write fails at once, naming the remembered error.
    pair.connection->StartMessageWrite(later, &laterReport, NextWriteId());
    ASSERT_EQ(laterReport.Count(), 1u);
    EXPECT_TRUE(laterReport.CameOnThisThread());
    ExpectRefusedAfter(*laterReport.Wait(), Connection::ErrWriteTimeout);
    Settled(pair.connection);
    EXPECT_EQ(cutReport.Count(), 1u);
    EXPECT_EQ(waitingReport.Count(), 1u);
}

TEST_F(WebsocketWrite, WriteErrorIsReportedAndRemembered)
{
    struct Case {
        const char* name;
        bool inFlight; // the peer resets while a write waits for it to read, or before the write starts
    };
    RunIo();
    for (const Case& c : {Case{"before the write", false}, Case{"while in flight", true}}) {
        SCOPED_TRACE(c.name);
        Pair pair = Connect(Buffers::Small);
        WriteReport &first = NewReport(), &waiting = NewReport(), &later = NewReport();
        auto reset = [&pair] {
            pair.peer.set_option(asio::socket_base::linger(true, 0));
            pair.peer.close();
        };
        if (c.inFlight) {
            pair.connection->StartMessageWrite(Frame(1 << 20), &first, NextWriteId());
            pair.connection->StartMessageWrite(Frame(100), &waiting, NextWriteId());
            Settled(pair.connection);
            ASSERT_EQ(first.Count(), 0u);
            reset();
        } else {
            reset();
            // Once the reset has arrived the write below cannot succeed; the peer sent nothing else.
            pollfd wanted{pair.descriptor, POLLIN, 0};
            ASSERT_EQ(::poll(&wanted, 1, static_cast<int>(std::chrono::milliseconds(patience).count())), 1);
            pair.connection->StartMessageWrite(Frame(100), &first, NextWriteId());
            EXPECT_TRUE(first.CameOnThisThread());
        }
        std::optional<Error> error = first.Wait();
        ASSERT_TRUE(error.has_value());
        ASSERT_TRUE(*error);
        EXPECT_TRUE(error->Text().starts_with("websocket: write failed: ")) << error->Text();
        if (c.inFlight) {
            EXPECT_TRUE(waiting.Wait().value_or(Error()).Is(*error));
        }

        pair.connection->StartMessageWrite(Frame(100), &later, NextWriteId());
        ASSERT_EQ(later.Count(), 1u);
        EXPECT_TRUE(later.CameOnThisThread());
        ExpectRefusedAfter(*later.Wait(), *error);
        Settled(pair.connection);
        EXPECT_EQ(first.Count(), 1u);
    }
}

TEST_F(WebsocketWrite, FanOutGivesUpOnAStuckPeerAtItsTimeLimit)
{
    struct Case {
        std::size_t size;
        std::size_t stuck;
        std::size_t workers;
    };
    RunIo();
    // Small; shared with a second io thread; shared with workers. The stuck peer in the first share, the
    // second or the last.
    for (const Case& c : {Case{4, 1, 0}, Case{70, 50, 0}, Case{70, 10, 1}, Case{130, 100, 3}}) {
        SCOPED_TRACE(::testing::Message() << c.size << " connections, " << c.workers << " workers");
        platform::websocket::FanOutWorkers workers(c.workers);
        std::vector<Pair> pairs;
        std::vector<std::shared_ptr<Connection>> connections;
        for (std::size_t i = 0; i < c.size; ++i) {
            pairs.push_back(i == c.stuck ? Connect(Buffers::Small, true) : Connect(Buffers::Large));
            connections.push_back(pairs.back().connection);
        }
        SharedFrame frame = Frame(30000);
        auto failures = Failures::New();
        FanOut fanOut(io_.get_executor(), Failures::Handler(failures), c.workers > 0 ? &workers : nullptr);
        const auto timeLimit = 200ms;
        const auto start = Clock::now();
        auto done = StartFanOut(fanOut, connections, frame, timeLimit);
        ASSERT_EQ(done.wait_for(timeLimit + 5s), std::future_status::ready);
        const auto elapsed = Clock::now() - start;
        EXPECT_GE(elapsed, timeLimit);

        std::vector<Failures::Call> calls = failures->Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].connection, connections[c.stuck].get());
        EXPECT_TRUE(calls[0].error.Is(Connection::ErrWriteTimeout)) << calls[0].error.Text();
        for (std::size_t i = 0; i < c.size; ++i) {
            if (i != c.stuck) {
                EXPECT_EQ(Receive(pairs[i].peer, frame->size()), *frame) << i;
            }
        }
        Settled(connections[c.stuck]);
        EXPECT_EQ(failures->Calls().size(), 1u);
    }
}

TEST_F(WebsocketWrite, ConnectionClosedDuringFanOutEndsItsWrite)
{
    RunIo();
    // The stuck connection first: once the others have their frame, its write has been started.
    std::vector<Pair> pairs{Connect(Buffers::Small, true), Connect(Buffers::Large), Connect(Buffers::Large)};
    std::vector<std::shared_ptr<Connection>> connections;
    for (Pair& pair : pairs) connections.push_back(pair.connection);
    SharedFrame frame = Frame(30000);
    auto failures = Failures::New();
    FanOut fanOut(io_.get_executor(), Failures::Handler(failures));
    auto done = StartFanOut(fanOut, connections, frame, 1h);
    for (std::size_t i = 1; i < pairs.size(); ++i) EXPECT_EQ(Receive(pairs[i].peer, frame->size()), *frame);
    Settled(connections[0]); // its asynchronous write is under way

    connections[0]->Close();
    ASSERT_EQ(done.wait_for(patience), std::future_status::ready);
    std::vector<Failures::Call> calls = failures->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].connection, connections[0].get());
    EXPECT_TRUE(calls[0].error);
    EXPECT_FALSE(calls[0].error.Is(Connection::ErrWriteTimeout));

    WriteReport& later = NewReport();
    connections[0]->StartMessageWrite(frame, &later, NextWriteId());
    ASSERT_EQ(later.Count(), 1u);
    ExpectRefusedAfter(*later.Wait(), calls[0].error);

    // Until its subscriber is taken off the list, the next fan-outs still reach the failed connection:
    // its failure is not reported again.
    for (int again = 0; again < 2; ++again) {
        auto next = StartFanOut(fanOut, connections, frame, 1h);
        ASSERT_EQ(next.wait_for(patience), std::future_status::ready);
        for (std::size_t i = 1; i < pairs.size(); ++i) EXPECT_EQ(Receive(pairs[i].peer, frame->size()), *frame);
    }
    EXPECT_EQ(failures->Calls().size(), 1u);
}

// The kernel holds a frame written with moreFollows for a while (about 200 ms) unless something pushes
// it: the checks of what is unsent come right after the call that must have pushed.
TEST_F(WebsocketWrite, HeldFrameGoesOutWithTheNextPlainWriteOrWhenPushed)
{
    Pair pair = Connect(Buffers::Large);
    SharedFrame frames[] = {Frame(1000, 'a'), Frame(1000, 'b'), Frame(1000, 'c')};
    WriteReport& report = NewReport();
    auto outcome = pair.connection->TryMessageWrite(frames[0], &report, NextWriteId(), true);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(*outcome);
    pair.connection->PushHeld();
    EXPECT_EQ(Unsent(pair.descriptor), 0);
    EXPECT_EQ(Receive(pair.peer, frames[0]->size()), *frames[0]);

    EXPECT_FALSE(*pair.connection->TryMessageWrite(frames[1], &report, NextWriteId(), true));
    EXPECT_FALSE(*pair.connection->TryMessageWrite(frames[2], &report, NextWriteId()));
    EXPECT_EQ(Unsent(pair.descriptor), 0);
    EXPECT_EQ(Receive(pair.peer, frames[1]->size() + frames[2]->size()), *frames[1] + *frames[2]);
    pair.connection->PushHeld(); // nothing held: nothing happens
    EXPECT_TRUE(Quiet(pair.peer));
    EXPECT_EQ(report.Count(), 0u);
}

TEST_F(WebsocketWrite, FanOutThatMustWaitForOnePushesWhatItHeldForTheOthers)
{
    Pair stuck = Connect(Buffers::Small, true), ready = Connect(Buffers::Large);
    std::vector<std::shared_ptr<Connection>> connections{stuck.connection, ready.connection};
    SharedFrame frame = Frame(16000); // held back only up to 16 KiB
    auto failures = Failures::New();
    FanOut fanOut(io_.get_executor(), Failures::Handler(failures));
    // Runs the loop of writes (on the caller's context) up to the wait for the stuck one.
    asio::io_context caller;
    auto done = asio::co_spawn(caller, fanOut.Write(connections, frame, 300ms, true), asio::use_future);
    caller.run_for(50ms);
    ASSERT_NE(done.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(Unsent(ready.descriptor), 0) << "held while another subscriber is waited for";
    EXPECT_EQ(Receive(ready.peer, frame->size()), *frame);

    RunIo(); // the time limit's timer
    caller.restart();
    caller.run_for(patience);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    ASSERT_EQ(failures->Calls().size(), 1u);
    EXPECT_EQ(failures->Calls()[0].connection, stuck.connection.get());
}

TEST_F(WebsocketWrite, LoneWriteKeepsItsPlaceAheadOfALaterFanOut)
{
    RunIo();
    Pair joiner = Connect(Buffers::Small), other = Connect(Buffers::Large);
    SharedFrame initial = Frame(1 << 20, 'i'), update = Frame(500, 'u');
    auto loneFailures = Failures::New(), fanOutFailures = Failures::New();
    StartLoneWrite(io_.get_executor(), joiner.connection, initial, 1h, Failures::Handler(loneFailures));
    FanOut fanOut(io_.get_executor(), Failures::Handler(fanOutFailures));
    std::vector<std::shared_ptr<Connection>> connections{other.connection, joiner.connection};
    auto done = StartFanOut(fanOut, connections, update, 1h);

    EXPECT_EQ(Receive(other.peer, update->size()), *update);
    std::string expected = *initial + *update;
    EXPECT_TRUE(Receive(joiner.peer, expected.size()) == expected);
    ASSERT_EQ(done.wait_for(patience), std::future_status::ready);
    Settled(joiner.connection);
    EXPECT_TRUE(loneFailures->Calls().empty());
    EXPECT_TRUE(fanOutFailures->Calls().empty());
}

TEST_F(WebsocketWrite, LoneWriteIsCutOffByItsOwnTimeLimit)
{
    struct Case {
        const char* name;
        std::size_t size;
        Buffers buffers;
        bool cutOff;
    };
    RunIo();
    const auto timeLimit = 200ms;
    for (const Case& c :
         {Case{"taken at once", 3000, Buffers::Large, false}, Case{"never read", 1 << 20, Buffers::Small, true}}) {
        SCOPED_TRACE(c.name);
        Pair pair = Connect(c.buffers);
        SharedFrame frame = Frame(c.size);
        auto failures = Failures::New();
        const auto start = Clock::now();
        StartLoneWrite(io_.get_executor(), pair.connection, frame, timeLimit, Failures::Handler(failures));
        if (!c.cutOff) {
            EXPECT_EQ(Receive(pair.peer, frame->size()), *frame);
            std::this_thread::sleep_for(2 * timeLimit); // a timer left armed would have fired
            Settled(pair.connection);
            EXPECT_TRUE(failures->Calls().empty());
            continue;
        }
        ASSERT_TRUE(failures->WaitFor(1));
        std::vector<Failures::Call> calls = failures->Calls();
        EXPECT_GE(calls[0].when - start, timeLimit);
        EXPECT_TRUE(calls[0].error.Is(Connection::ErrWriteTimeout)) << calls[0].error.Text();
        StreamEnd end = ReceiveToEnd(pair.peer);
        EXPECT_TRUE(end.ended);
        EXPECT_LT(end.received.size(), frame->size());
        Settled(pair.connection);
        EXPECT_EQ(failures->Calls().size(), 1u);
    }
}

} // namespace
