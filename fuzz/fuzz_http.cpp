// Arbitrary bytes as a client's request stream into the relay as the service assembles it (Relay): the
// server's connection code (request parser, framing checks, keep-alive, body reading, answers, hand-over
// to a websocket), the router with the health routes and the relay group behind the cross-origin
// middleware, and the real handlers: status intake with the dispatch loop behind it, classic
// subscriptions (pushes recorded, nothing leaves the process) and websocket subscriptions. Logging
// runs at trace level into both line layouts, whose output is dropped.
//
// The connection is one end of a socket pair, driven from this thread without sleeping: the input
// is sent in segments separated by "~~~~"; after each segment the server runs until nothing more
// moves, so that, for instance, websocket frames can follow the handshake answer. Then the client
// closes its sending side and reads until the server closes.
//
// Checks: no task ends by an exception; the server ends the connection; what it sent parses as one
// answer per handled request in order (no body for HEAD), possibly one last refusal of a malformed
// request, or, after a 101 answer, well-formed unmasked server frames (text frames holding a JSON
// line); every classic push carries valid JSON.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_support.hpp"
#include "logging/json_layout.hpp"
#include "logging/logger.hpp"
#include "logging/text_layout.hpp"
#include "platform/http/detail/connection.hpp"
#include "platform/http/server.hpp"
#include "platform/json/parse.hpp"
#include "platform/task.hpp"
#include "platform/unicode/utf8.hpp"
#include "quorvel/relay.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::string_view segmentSeparator = "~~~~";

// QUORVEL_FUZZ_TRACE=1 shows the log, the handled requests and the answers of each input.
bool Tracing()
{
    static const bool tracing = std::getenv("QUORVEL_FUZZ_TRACE") != nullptr;
    return tracing;
}

// Formats every record in both layouts, as the real sinks do, and drops the lines.
class FormattingSink : public logging::Sink {
public:
    explicit FormattingSink(bool trace) : trace_(trace) {}

    platform::Error Fire(const logging::LogRecord& record) override
    {
        std::string line;
        logging::FormatText(record, line);
        logging::FormatJson(record, line);
        if (trace_) std::fputs(line.c_str(), stderr);
        return {};
    }

private:
    bool trace_;
};

class RecordingSender : public quorvel::ClassicSender {
public:
    asio::awaitable<platform::Error> SendToEndpoint(boost::urls::url_view endpoint, std::string_view payload,
                                                    const quorvel::PushOptions& options) override
    {
        FUZZ_CHECK(!endpoint.buffer().empty(), "push without an address");
        FUZZ_CHECK(platform::json::IsValidJson(payload), "push of invalid JSON");
        FUZZ_CHECK(options.via.ends_with("1.1 quorvel-fuzz"), "push without this relay's mark");
        co_return platform::Error{};
    }
};

struct HandledRequest {
    std::string method;
    std::string target;
};

// Server frames after a 101 answer: final, unmasked, text (a JSON line), close or pong, all complete,
// nothing after a close.
void CheckServerFrames(std::string_view bytes)
{
    std::size_t pos = 0;
    bool closed = false;
    while (pos < bytes.size()) {
        FUZZ_CHECK(!closed, "frame after the close frame");
        FUZZ_CHECK(bytes.size() - pos >= 2, "truncated frame header");
        const auto b0 = static_cast<unsigned char>(bytes[pos]);
        const auto b1 = static_cast<unsigned char>(bytes[pos + 1]);
        FUZZ_CHECK((b0 & 0xF0) == 0x80 && (b1 & 0x80) == 0, "server frame byte 0x%02x 0x%02x", b0, b1);
        const unsigned opcode = b0 & 0x0F;
        std::uint64_t length = b1 & 0x7F;
        std::size_t header = 2;
        if (length == 126 || length == 127) {
            header += length == 126 ? 2 : 8;
            FUZZ_CHECK(bytes.size() - pos >= header, "truncated frame length");
            length = 0;
            for (std::size_t i = pos + 2; i < pos + header; ++i) {
                length = (length << 8) | static_cast<unsigned char>(bytes[i]);
            }
        }
        FUZZ_CHECK(length <= bytes.size() - pos - header, "truncated frame payload");
        const std::string_view payload = bytes.substr(pos + header, length);
        switch (opcode) {
        case 0x1:
            FUZZ_CHECK(!payload.empty() && payload.back() == '\n', "text message without its line feed");
            FUZZ_CHECK(platform::json::IsValidJson(payload.substr(0, payload.size() - 1)), "text message not JSON");
            break;
        case 0x8:
            FUZZ_CHECK(payload.size() != 1 && payload.size() <= 125, "close payload of %zu bytes", payload.size());
            closed = true;
            break;
        case 0xA: FUZZ_CHECK(payload.size() <= 125, "pong payload of %zu bytes", payload.size()); break;
        default: FUZZ_CHECK(false, "server frame with opcode %u", opcode);
        }
        pos += header + length;
    }
}

bool IsRefusal(unsigned status) { return status == 400 || status == 431 || status == 501; }

// What the server sent: one answer per handled request, in order, and perhaps one last refusal.
void CheckAnswers(std::string_view bytes, const std::vector<HandledRequest>& handled)
{
    std::size_t pos = 0;
    std::size_t answered = 0;
    bool lastWasRefusal = false;
    bool connectionClosed = false;
    while (pos < bytes.size()) {
        FUZZ_CHECK(!connectionClosed, "%zu bytes after an answer that closed the connection:\n%.*s", bytes.size() - pos,
                   static_cast<int>(fuzz::Excerpt(bytes.substr(pos)).size()), fuzz::Excerpt(bytes.substr(pos)).data());
        bhttp::response_parser<bhttp::string_body> parser;
        parser.eager(true);
        parser.body_limit(boost::none);
        parser.header_limit(1u << 20);
        const bool forHead = answered < handled.size() && handled[answered].method == "HEAD";
        if (forHead) parser.skip(true);
        beast::error_code ec;
        std::size_t used = 0;
        while (!ec && !parser.is_done() && pos + used < bytes.size()) {
            const std::size_t n = parser.put(asio::buffer(bytes.data() + pos + used, bytes.size() - pos - used), ec);
            used += n;
            if (n == 0) break;
        }
        if (!ec && !parser.is_done() && parser.is_header_done() && parser.need_eof()) parser.put_eof(ec);
        FUZZ_CHECK(!ec && parser.is_done(), "answer %zu (to %s %s) does not parse: %s\n%.*s", answered,
                   answered < handled.size() ? handled[answered].method.c_str() : "-",
                   answered < handled.size() ? handled[answered].target.c_str() : "-", ec.message().c_str(),
                   static_cast<int>(fuzz::Excerpt(bytes.substr(pos), 600).size()),
                   fuzz::Excerpt(bytes.substr(pos), 600).data());
        pos += used;
        const auto& answer = parser.get();
        const unsigned status = answer.result_int();
        if (status == 100) continue; // the go-ahead for a body, before the answer itself
        if (status == 101) {
            FUZZ_CHECK(answered < handled.size() && handled[answered].method == "GET", "101 answer to no GET");
            ++answered;
            FUZZ_CHECK(answered == handled.size(), "requests handled after a websocket hand-over");
            CheckServerFrames(bytes.substr(pos));
            return;
        }
        lastWasRefusal = answered == handled.size();
        if (lastWasRefusal) {
            FUZZ_CHECK(IsRefusal(status) && !answer.keep_alive(), "unrequested answer %u", status);
        }
        ++answered;
        connectionClosed = !answer.keep_alive();
    }
    const std::size_t expected = handled.size() + (lastWasRefusal ? 1 : 0);
    // A websocket handshake refused after the hand-over (the client sent more than the handshake)
    // ends the connection without an answer.
    const bool silentHandOver = answered + 1 == handled.size() && handled.back().method == "GET" && !lastWasRefusal;
    FUZZ_CHECK(answered == expected || silentHandOver, "%zu answers for %zu handled requests", answered,
               handled.size());
}

// The client end of the pair: non-blocking, read into `received`.
class Client {
public:
    explicit Client(int fd) : fd_(fd) { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }
    ~Client() { ::close(fd_); }

    // True when bytes came in or the stream ended just now.
    bool Receive()
    {
        bool moved = false;
        char chunk[16384];
        while (!ended_) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                received_.append(chunk, static_cast<std::size_t>(n));
                moved = true;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                ended_ = true; // closed by the server, or reset
                moved = true;
            }
        }
        return moved;
    }

    // Sends what the socket takes now; false once the server no longer reads.
    bool Send(std::string_view& pending)
    {
        while (!pending.empty()) {
            const ssize_t n = ::send(fd_, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                pending.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return false;
            }
        }
        return true;
    }

    void CloseSending() { ::shutdown(fd_, SHUT_WR); }
    bool Ended() const { return ended_; }
    const std::string& Received() const { return received_; }

private:
    int fd_;
    bool ended_ = false;
    std::string received_;
};

std::vector<std::string_view> Segments(std::string_view input)
{
    std::vector<std::string_view> segments;
    for (;;) {
        const std::size_t at = input.find(segmentSeparator);
        segments.push_back(input.substr(0, at));
        if (at == std::string_view::npos) return segments;
        input.remove_prefix(at + segmentSeparator.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::signal(SIGPIPE, SIG_IGN);
    logging::Logger& logger = logging::Logger::Instance();
    logger.DiscardOwnOutput();
    logger.SetThreshold(logging::Severity::Trace);
    std::vector<logging::Severity> all;
    for (std::uint32_t s = 0; s < logging::severityCount; ++s) all.push_back(static_cast<logging::Severity>(s));
    logger.AddSink(std::make_shared<FormattingSink>(Tracing()), all);
    platform::SetFailureReporter([](std::string_view task, std::string_view what) {
        FUZZ_CHECK(false, "task %.*s ended by an exception: %.*s", static_cast<int>(task.size()), task.data(),
                   static_cast<int>(what.size()), what.data());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    RecordingSender sender;
    std::vector<HandledRequest> handled;
    quorvel::RelaySettings settings;
    settings.pseudonym = "quorvel-fuzz";
    settings.senderForTest = &sender;
    settings.listenForTest = false;
    // Everything on the one io_context this loop runs: a run is the same each time, and the stop below
    // finds no task on a thread of its own.
    settings.ioThreads = 1;
    settings.requestSeenForTest = [&](const platform::http::Request& request) {
        handled.push_back({std::string(request.Method()), std::string(request.Target())});
    };
    settings.dispatchLoopEnded = [](const platform::Error& why) {
        FUZZ_CHECK(false, "dispatch loop ended: %s", why.Text().c_str());
    };
    quorvel::Relay relay(io, settings);
    auto failure = relay.Start();
    FUZZ_CHECK(!failure, "relay: %s", failure ? failure->cause.Text().c_str() : "");
    platform::http::Server& server = relay.HttpServer();

    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair: %d", errno);
    Client client(fds[0]);
    asio::ip::tcp::socket serverSocket(asio::make_strand(io));
    serverSocket.assign(asio::ip::tcp::v4(), fds[1]);
    auto connection = std::make_shared<platform::http::detail::Connection>(server, std::move(serverSocket));
    bool served = false;
    auto executor = connection->GetExecutor();
    asio::co_spawn(executor, platform::http::detail::Connection::Run(std::move(connection)), [&](std::exception_ptr e) {
        FUZZ_CHECK(!e, "connection ended by an exception");
        served = true;
    });

    // Runs the server until nothing more moves, collecting what it sends; true when anything moved.
    auto settle = [&] {
        bool moved = false;
        for (;;) {
            const std::size_t ran = io.poll();
            const bool received = client.Receive();
            if (ran == 0 && !received) return moved;
            moved = true;
        }
    };

    bool serverReads = true;
    for (std::string_view segment : Segments(input)) {
        while (serverReads && !segment.empty()) {
            const std::size_t before = segment.size();
            serverReads = client.Send(segment);
            const bool sent = segment.size() != before;
            if (!settle() && !sent) break; // the server takes nothing more now: the rest is dropped
        }
        settle();
    }
    client.CloseSending();
    settle();

    // Everything left waits on a deadline at most (the server's read timeout, a lingering close).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!(client.Ended() && served)) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < giveUp, "connection still open (client saw the end: %d)",
                   client.Ended());
        io.run_one_for(std::chrono::milliseconds(10));
        settle();
    }

    // Nothing runs the io_context meanwhile: a past deadline makes Stop only start the stop.
    relay.Stop(std::chrono::steady_clock::now());
    work.reset();
    io.run();
    FUZZ_CHECK(relay.RunningTasksForTest() == 0, "%zu of the relay's tasks still running", relay.RunningTasksForTest());

    if (Tracing()) {
        for (const auto& request : handled) {
            std::fprintf(stderr, "handled: %s %s\n", request.method.c_str(), request.target.c_str());
        }
        std::fprintf(stderr, "received %zu bytes:\n", client.Received().size());
        std::fwrite(client.Received().data(), 1, client.Received().size(), stderr);
        std::fputc('\n', stderr);
    }
    CheckAnswers(client.Received(), handled);
    return 0;
}
