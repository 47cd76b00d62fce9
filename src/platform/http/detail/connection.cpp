#include "platform/http/detail/connection.hpp"

#include <algorithm>
#include <array>

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/detail/http_date.hpp"
#include "platform/http/detail/non_blocking_sender.hpp"
#include "platform/http/detail/target.hpp"
#include "platform/http/server.hpp"
#include "platform/posix/coarse_clock.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
// Deadlines seconds away are taken from the coarse clock, read several times per request; whether a
// timer that ended is due is asked of the precise one, which the timer follows.
using platform::posix::CoarseSteadyNow;

namespace {

// An unread body up to this size is read and dropped so that the connection can be kept.
constexpr std::uint64_t discardableBodyLimit = 256 * 1024;
// At most this much of a body is read in one go without the io loop in between.
constexpr std::size_t largestReadAtOnce = 4 * 1024 * 1024;
// The read buffer of a connection between requests, and of a small request.
constexpr std::size_t smallBuffer = 4096;
// A header block's buffer grows by at most this much at a time, a body is read this much at a time.
constexpr std::size_t largestRead = 64 * 1024;
// How soon a client refused for want of request memory may try again, in seconds.
constexpr std::string_view retryAfterOverBudget = "1";
// How long a closing connection still takes in what the client sends, so that closing does not reset
// the connection under an answer the client has not read yet: a client refused early may still be
// sending megabytes of a body over a slow link. It ends sooner once the client pauses.
constexpr auto lingerOnClose = std::chrono::seconds(5);
constexpr auto lingerPause = std::chrono::seconds(1);

// Failures after which no answer is sent: the client has gone, the read was cancelled, or Timed
// reported that the time ran out. A partial message is a client that closed in the middle of its
// header.
bool IsQuietEnd(const beast::error_code& ec)
{
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::operation_aborted || ec == asio::error::timed_out ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// Chunked is the one transfer coding the server can undo; with any other listed, the handler would
// get the body still encoded.
bool ChunkedIsTheOnlyCoding(const bhttp::request_header<>& header)
{
    // Counts across all Transfer-Encoding fields: "gzip, chunked" fails at gzip, "chunked,
    // chunked" counts two and fails, and ", chunked" passes because the empty element is skipped.
    std::size_t codings = 0;
    auto [begin, end] = header.equal_range(bhttp::field::transfer_encoding);
    for (auto field = begin; field != end; ++field) {
        std::string_view rest = field->value();
        while (!rest.empty()) {
            std::size_t comma = rest.find(',');
            std::string_view coding = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            // For an element of blanks only, find_first_not_of gives npos, which min cuts down to
            // the element's size. The next line then relies on npos + 1 wrapping to 0, which
            // leaves the element empty.
            coding.remove_prefix(std::min(coding.find_first_not_of(" \t"), coding.size()));
            coding = coding.substr(0, coding.find_last_not_of(" \t") + 1);
            if (coding.empty()) continue;
            if (!beast::iequals(coding, "chunked")) return false;
            ++codings;
        }
    }
    return codings == 1;
}

constexpr std::string_view goAhead = "HTTP/1.1 100 Continue\r\n\r\n";

const Error ErrRequestMemory = Error::New("request memory exhausted");

// An HTTP/1.0 client does not know the interim 100 answer, so its Expect field is ignored.
bool ExpectsContinue(const bhttp::request_header<>& header)
{
    return header.version() >= 11 && beast::iequals(header[bhttp::field::expect], "100-continue");
}

} // namespace

Connection::Connection(Server& server, asio::ip::tcp::socket socket)
    : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), memory_(server.requestMemory_)
{
    beast::error_code ec;
    remote_ = socket_.remote_endpoint(ec);
}

// Taking the pointer by value keeps it in the coroutine's frame, so the connection lives at least
// until Serve ends.
asio::awaitable<void> Connection::Run(std::shared_ptr<Connection> self) { co_await self->Serve(); }

asio::awaitable<void> Connection::Serve()
{
    struct Untrack {
        Server& server;
        Connection* connection;
        ~Untrack() { server.Forget(connection); }
    } untrack{server_, this};

    deadline_ = CoarseSteadyNow() + server_.settings_.readTimeout;
    for (bool first = true;; first = false) {
        if (!first && !co_await WaitForNextRequest()) break;
        Outcome outcome = co_await ServeOneRequest();
        if (outcome == Outcome::HandedOver) co_return;
        if (outcome == Outcome::Close) {
            co_await CloseGracefully();
            co_return;
        }
    }
    CloseSocket();
}

void Connection::CloseIdle()
{
    // Posting makes the look at idle_ and the cancel run on the socket's executor instead of the
    // caller's thread. The cancelled read ends WaitForNextRequest with false, and Serve then
    // closes the socket.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        // A connection that has begun its next request by now finishes it.
        if (!self->idle_) return;
        beast::error_code ignored;
        self->socket_.cancel(ignored);
    });
}

void Connection::CloseSocket()
{
    StopTimer();
    beast::error_code ignored;
    socket_.close(ignored);
    ticket_.Release();
    parser_.reset();
    buffer_.consume(buffer_.size());
    GiveBackRequestMemory();
}

template <class Operation>
asio::awaitable<beast::error_code> Connection::Timed(Clock::time_point deadline, Operation operation)
{
    if (CoarseSteadyNow() >= deadline) co_return asio::error::timed_out;
    operationDeadline_ = deadline;
    // A wait that ends no later than this deadline serves it too: when it ends early it is moved on.
    // Requests one after another then set the kernel's timer about once per time limit, not per read
    // and write.
    if (!timerPending_ || timerDue_ > deadline) ArmTimer(deadline);
    beast::error_code ec;
    co_await operation(asio::redirect_error(asio::use_awaitable, ec));
    operationDeadline_ = noOperation;
    if (timedOut_) {
        timedOut_ = false;
        ec = asio::error::timed_out;
    }
    co_return ec;
}

void Connection::ArmTimer(Clock::time_point due)
{
    std::uint64_t generation = ++timerGeneration_;
    timerPending_ = true;
    timerDue_ = due;
    timer_.expires_at(due); // ends a pending wait, whose handler then sees another generation
    timer_.async_wait(
        [self = shared_from_this(), generation](beast::error_code ec) { self->TimerEnded(ec, generation); });
}

void Connection::TimerEnded(beast::error_code ec, std::uint64_t generation)
{
    if (ec || generation != timerGeneration_) return;
    timerPending_ = false;
    if (operationDeadline_ == noOperation) return; // the next operation arms it again
    if (Clock::now() < operationDeadline_) {
        ArmTimer(operationDeadline_);
        return;
    }
    timedOut_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
}

void Connection::StopTimer()
{
    if (!timerPending_) return;
    ++timerGeneration_;
    timerPending_ = false;
    timer_.cancel(); // the wait holds the connection alive
}

template <class Operation>
asio::awaitable<beast::error_code> Connection::TimedRead(Operation operation)
{
    co_return co_await Timed(deadline_, std::move(operation));
}

template <class Operation>
asio::awaitable<void> Connection::TimedWrite(Operation operation)
{
    auto ec = co_await Timed(CoarseSteadyNow() + server_.settings_.writeTimeout, std::move(operation));
    if (ec) writeFailed_ = true;
}

asio::awaitable<bool> Connection::WaitForNextRequest()
{
    // The request is done: its header and body are not held while the client takes its time.
    parser_.reset();
    GiveBackRequestMemory();
    if (buffer_.size() == 0) {
        auto space = SpaceToRead(smallBuffer);
        if (!space) co_return false;
        // Marked before the server's state is read: a shutdown either finds the mark and closes the
        // connection, or is found here.
        idle_.store(true);
        if (server_.ShuttingDown()) {
            idle_.store(false);
            co_return false;
        }
        deadline_ = CoarseSteadyNow() + server_.settings_.readTimeout;
        std::size_t received = 0;
        auto ec = co_await TimedRead(
            [&](auto token) -> asio::awaitable<void> { received = co_await socket_.async_read_some(*space, token); });
        idle_.store(false);
        if (ec) co_return false;
        buffer_.commit(received);
    }
    deadline_ = CoarseSteadyNow() + server_.settings_.readTimeout;
    co_return true;
}

asio::awaitable<Connection::Outcome> Connection::ServeOneRequest()
{
    parser_.emplace();
    parser_->header_limit(server_.settings_.headerLimit);
    parser_->body_limit(boost::none);
    parser_->HoldFieldsWith([this](std::size_t headerBytes) {
        return memory_.Cover(buffer_.capacity() + headerBytes + parser_->get().body().capacity());
    });
    bodyTaken_ = bodyFailed_ = continueSent_ = overBudget_ = false;
    headerTaken_ = 0;

    auto ec = co_await ReadHeader();
    if (parser_->OverBudget() || (!ec && !memory_.Cover(Footprint()))) overBudget_ = true;
    if (overBudget_) {
        co_await AnswerOverBudget();
        co_return Outcome::Close;
    }
    if (ec) {
        co_await AnswerMalformed(ec);
        co_return Outcome::Close;
    }

    const auto& header = parser_->get();
    // Framing that request smuggling relies on: both lengths, or a coding the body cannot be read with.
    if (header.count(bhttp::field::transfer_encoding) != 0) {
        if (header.count(bhttp::field::content_length) != 0 || header.version() < 11) {
            co_await WriteSimpleAnswer(400, "Bad Request");
            co_return Outcome::Close;
        }
        if (!parser_->chunked() || !ChunkedIsTheOnlyCoding(header)) {
            co_await WriteSimpleAnswer(501, "Not Implemented");
            co_return Outcome::Close;
        }
    }
    auto path = EncodedPathOfTarget(header.target(), header.method() == bhttp::verb::connect);
    if (!path) {
        co_await WriteSimpleAnswer(400, "Bad Request");
        co_return Outcome::Close;
    }

    Request request(header, *path, remote_, this);
    ResponseWriter writer(this);
    co_await server_.handler_(writer, request);
    if (writer.Hijacked()) co_return Outcome::HandedOver;
    if (overBudget_) {
        // Whatever the handler made of the body it could not read.
        co_await AnswerOverBudget();
        co_return Outcome::Close;
    }

    bool keepAlive = header.keep_alive() && !bodyFailed_ && !server_.ShuttingDown();
    bool bodyLeft = !parser_->is_done();
    if (bodyLeft && keepAlive) {
        auto remaining = parser_->content_length_remaining();
        bool clientWaitsForGoAhead = ExpectsContinue(header) && !continueSent_;
        keepAlive = !clientWaitsForGoAhead && remaining && *remaining <= discardableBodyLimit;
    }
    co_await WriteAnswer(writer, keepAlive);
    if (!keepAlive || writeFailed_) co_return Outcome::Close;
    if (bodyLeft && !co_await DiscardUnreadBody()) co_return Outcome::Close;
    co_return Outcome::KeepAlive;
}

asio::awaitable<bool> Connection::DiscardUnreadBody()
{
    auto ec = co_await ReadRestOfBody(discardableBodyLimit, true);
    co_return !ec;
}

asio::awaitable<beast::error_code> Connection::ReadHeader()
{
    for (;;) {
        auto ec = ParseBuffered(true);
        if (ec || parser_->is_header_done()) co_return ec;
        // What is left in the buffer, or a buffer twice as large, up to 64 KiB more at a time.
        std::size_t wanted = buffer_.capacity() - buffer_.size();
        if (wanted < 512) wanted = std::clamp(buffer_.size(), smallBuffer, largestRead);
        auto space = SpaceToRead(std::min(wanted, largestRead));
        if (!space) co_return bhttp::error::header_limit;
        std::size_t received = 0;
        ec = co_await TimedRead(
            [&](auto token) -> asio::awaitable<void> { received = co_await socket_.async_read_some(*space, token); });
        buffer_.commit(received);
        if (ec == asio::error::eof) {
            co_return parser_->got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
        }
        if (ec) co_return ec;
    }
}

asio::awaitable<Result<std::string>> Connection::ReadBody(std::uint64_t limit)
{
    if (bodyTaken_) co_return std::string();
    if (bodyFailed_) co_return Error::New("body already failed");
    if (!parser_->is_done()) {
        // A declared length is refused before a byte of the body is read (and before the client is told
        // to send it); a chunked body is cut by the parser before the chunk that would pass the limit.
        if (auto declared = parser_->content_length(); declared && *declared > limit) {
            bodyFailed_ = true;
            co_return ErrBodyTooLarge;
        }
        // A body gets all the room it may need at once, its declared length or else the limit: growing
        // by doubling would copy and take up to one and a half times as much, while pages never written
        // cost no memory. Without that room the request is refused before its body is read or asked for.
        const std::uint64_t room = parser_->content_length().value_or(limit);
        if (room != noLimit && !RoomForBody(room)) {
            overBudget_ = bodyFailed_ = true;
            co_return ErrRequestMemory;
        }
        if (ExpectsContinue(parser_->get()) && !continueSent_) {
            continueSent_ = true;
            co_await TimedWrite([&](auto token) { return asio::async_write(socket_, asio::buffer(goAhead), token); });
            if (writeFailed_) {
                bodyFailed_ = true;
                co_return Error::New("writing 100 continue failed");
            }
        }
        parser_->body_limit(limit != noLimit ? boost::optional<std::uint64_t>(limit) : boost::none);
        auto ec = co_await ReadRestOfBody(room, false);
        if (overBudget_) {
            bodyFailed_ = true;
            co_return ErrRequestMemory;
        }
        if (ec) {
            bodyFailed_ = true;
            if (ec == bhttp::error::body_limit) co_return ErrBodyTooLarge;
            co_return Error::New(ec == asio::error::timed_out ? "i/o timeout" : ec.message());
        }
    }
    bodyTaken_ = true;
    std::string body = std::move(parser_->get().body());
    parser_->get().body() = std::string();
    // Handed on: the body is the handler's now, and the buffer is not needed until the next request.
    GiveBackRequestMemory();
    co_return body;
}

asio::awaitable<beast::error_code> Connection::ReadRestOfBody(std::uint64_t bodyRoom, bool discard)
{
    auto parse = [&] {
        auto ec = ParseBody(bodyRoom);
        if (discard) parser_->get().body().clear();
        return ec;
    };
    auto ec = parse();
    // What the kernel holds of a longer body is taken now: waiting for the io loop once per read
    // would let a busy relay take longer for one large status than its read deadline allows.
    for (std::size_t taken = 0; !ec && !overBudget_ && !parser_->is_done() && taken < largestReadAtOnce;) {
        std::size_t received = ReceiveNow();
        if (received == 0) break;
        taken += received;
        ec = parse();
    }
    while (!ec && !overBudget_ && !parser_->is_done()) {
        auto space = SpaceToRead(BodyReadSize());
        if (!space) break;
        std::size_t received = 0;
        ec = co_await TimedRead(
            [&](auto token) -> asio::awaitable<void> { received = co_await socket_.async_read_some(*space, token); });
        buffer_.commit(received);
        if (ec == asio::error::eof) ec = bhttp::error::partial_message;
        if (!ec) ec = parse();
    }
    co_return ec;
}

beast::error_code Connection::ParseBody(std::uint64_t bodyRoom)
{
    std::string& body = parser_->get().body();
    // The buffered bytes add at most their number to the body, which never passes its room.
    const std::uint64_t needed = std::min<std::uint64_t>(body.size() + buffer_.size(), bodyRoom);
    if (needed > body.capacity()) {
        const std::uint64_t grown = std::min(std::max<std::uint64_t>(needed, 2 * body.capacity()), bodyRoom);
        if (!RoomForBody(grown)) {
            overBudget_ = true;
            return {};
        }
    }
    return ParseBuffered(false);
}

bool Connection::RoomForBody(std::uint64_t capacity)
{
    std::string& body = parser_->get().body();
    if (capacity <= body.capacity()) return true;
    if (capacity > body.max_size() || !memory_.Cover(Footprint() - body.capacity() + capacity)) return false;
    try {
        // Exactly this much: reserve itself would double a string that grows by less.
        std::string larger;
        larger.reserve(static_cast<std::size_t>(capacity));
        larger.append(body);
        body.swap(larger);
    } catch (const std::exception&) {
        memory_.Fit(Footprint());
        return false;
    }
    return true;
}

std::optional<asio::mutable_buffer> Connection::SpaceToRead(std::size_t wanted)
{
    const std::size_t size = buffer_.size();
    if (buffer_.capacity() - size < wanted) {
        // The buffer grows to exactly this (its largest size), and only once the budget has room for
        // both the old and the new buffer, which the move from one to the other holds for a moment.
        const std::size_t grown = size + wanted;
        if (!memory_.Cover(Footprint() + grown)) {
            overBudget_ = true;
            return std::nullopt;
        }
        buffer_.max_size(grown);
    }
    std::optional<asio::mutable_buffer> space;
    try {
        space = buffer_.prepare(wanted);
    } catch (const std::exception&) {
        overBudget_ = true;
    }
    memory_.Fit(Footprint());
    return space;
}

std::size_t Connection::Footprint() const
{
    std::size_t bytes = buffer_.capacity();
    if (parser_) bytes += parser_->HeaderBytes() + parser_->get().body().capacity();
    return bytes;
}

void Connection::GiveBackRequestMemory()
{
    if (buffer_.capacity() > smallBuffer && buffer_.size() <= smallBuffer) buffer_.shrink_to_fit();
    memory_.Fit(Footprint());
}

std::size_t Connection::BodyReadSize() const
{
    // No more than the body still needs, so that its end fits when little of the budget is left.
    auto remaining = parser_->content_length_remaining();
    if (!remaining) return largestRead;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*remaining, 512, largestRead));
}

std::size_t Connection::ReceiveNow()
{
    auto space = SpaceToRead(BodyReadSize());
    if (!space) return 0;
    ssize_t received = ::recv(socket_.native_handle(), space->data(), space->size(), MSG_DONTWAIT);
    if (received <= 0) return 0; // nothing yet, or an end or error that the asynchronous read reports
    buffer_.commit(static_cast<std::size_t>(received));
    return static_cast<std::size_t>(received);
}

beast::error_code Connection::ParseBuffered(bool headerOnly)
{
    // As Beast's reads do with what is buffered, without their round through the io loop: a request
    // usually comes whole in one segment, so its header and body are here by the time they are asked for.
    parser_->eager(!headerOnly);
    auto done = [&] { return headerOnly ? parser_->is_header_done() : parser_->is_done(); };
    beast::error_code ec;
    while (!done() && buffer_.size() > 0) {
        const bool inHeader = !parser_->is_header_done();
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        const std::uint32_t limit = server_.settings_.headerLimit;
        if (inHeader && used > 0 && limit > 1) {
            // The parser takes fields as they come and limits only what it has not taken yet: the limit
            // is kept for the whole header block.
            headerTaken_ = std::min<std::size_t>(headerTaken_ + used, limit - 1);
            parser_->header_limit(static_cast<std::uint32_t>(limit - headerTaken_));
        }
        if (ec == bhttp::error::need_more) return {};
        if (ec) return ec;
        if (used == 0) break;
    }
    return {};
}

Result<HijackedConnection> Connection::Hijack()
{
    if (handedOver_) return Error::New("connection already taken over");
    handedOver_ = true;
    StopTimer();
    std::string buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    GiveBackRequestMemory();
    return HijackedConnection{std::move(socket_), std::move(buffered), std::move(ticket_)};
}

asio::awaitable<void> Connection::AnswerOverBudget()
{
    co_await WriteSimpleAnswer(503, "Service Unavailable", retryAfterOverBudget);
}

asio::awaitable<void> Connection::AnswerMalformed(beast::error_code ec)
{
    if (IsQuietEnd(ec)) co_return;
    if (ec == bhttp::error::header_limit) {
        co_await WriteSimpleAnswer(431, "Request Header Fields Too Large");
    } else {
        co_await WriteSimpleAnswer(400, "Bad Request");
    }
}

asio::awaitable<void> Connection::WriteSimpleAnswer(unsigned status, std::string_view reason,
                                                    std::string_view retryAfter)
{
    bhttp::response<bhttp::string_body> answer;
    answer.version(11);
    answer.result(status);
    answer.set(bhttp::field::date, CurrentHttpDate());
    answer.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    answer.set(bhttp::field::connection, "close");
    if (!retryAfter.empty()) answer.set(bhttp::field::retry_after, retryAfter);
    answer.body() = std::to_string(status) + " " + std::string(reason);
    answer.content_length(answer.body().size());
    co_await TimedWrite([&](auto token) { return bhttp::async_write(socket_, answer, token); });
}

asio::awaitable<void> Connection::WriteAnswer(ResponseWriter& writer, bool keepAlive)
{
    const auto& header = parser_->get();
    bhttp::response<bhttp::string_body> answer;
    answer.version(header.version() == 10 ? 10 : 11);
    unsigned status = writer.Status();
    answer.result(status);
    for (const auto& field : writer.SentHeader()) answer.insert(field.name_string(), field.value());
    if (answer.find(bhttp::field::date) == answer.end()) {
        answer.set(bhttp::field::date, CurrentHttpDate());
    }
    bool bodyless = status / 100 == 1 || status == 204 || status == 304;
    if (!bodyless) {
        answer.body() = std::move(writer.Body());
        answer.content_length(answer.body().size());
    }
    answer.keep_alive(keepAlive);
    bhttp::response_serializer<bhttp::string_body> serializer(answer);
    // The answer to HEAD announces the length of its body but does not carry it.
    const bool headerOnly = header.method() == bhttp::verb::head;
    if (headerOnly) serializer.split(true);
    auto done = [&] { return headerOnly ? serializer.is_header_done() : serializer.is_done(); };

    // What the kernel takes at once goes out without a wait; the rest under the write time limit.
    beast::error_code ec;
    NonBlockingSender sender(socket_.native_handle());
    if (headerOnly) {
        bhttp::write_header(sender, serializer, ec);
    } else {
        bhttp::write(sender, serializer, ec);
    }
    if (done()) co_return;
    if (ec != asio::error::would_block) {
        writeFailed_ = true;
        co_return;
    }
    if (headerOnly) {
        co_await TimedWrite([&](auto token) { return bhttp::async_write_header(socket_, serializer, token); });
    } else {
        co_await TimedWrite([&](auto token) { return bhttp::async_write(socket_, serializer, token); });
    }
}

asio::awaitable<void> Connection::CloseGracefully()
{
    beast::error_code ec;
    // After a failed write there is no answer left for the client to read: close at once.
    if (!writeFailed_) socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // Nothing more of a request is read: its memory goes back to the budget while the client lingers.
    parser_.reset();
    buffer_.consume(buffer_.size());
    GiveBackRequestMemory();
    if (!writeFailed_ && !ec) {
        const auto lingerEnd = Clock::now() + lingerOnClose;
        std::array<char, 4096> scratch;
        for (;;) {
            deadline_ = std::min(lingerEnd, Clock::now() + lingerPause);
            auto readError = co_await TimedRead([&](auto token) -> asio::awaitable<void> {
                co_await socket_.async_read_some(asio::buffer(scratch), token);
            });
            if (readError) break;
        }
    }
    CloseSocket();
}

} // namespace platform::http::detail
