#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/detail/safe_request_parser.hpp"
#include "platform/http/memory_budget.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/net/socket_count.hpp"

namespace platform::http {
class Server;
}

namespace platform::http::detail {

// One client connection: reads requests one after another, runs the handler for each and writes its
// answer, until the client or the server ends the connection or a handler takes it over. Reads are
// bounded by the request's deadline, each write by the write time limit.
class Connection : public std::enable_shared_from_this<Connection>, private BodyReader, private Hijacker {
public:
    Connection(Server& server, boost::asio::ip::tcp::socket socket);

    // self keeps the connection alive for as long as the coroutine runs.
    static boost::asio::awaitable<void> Run(std::shared_ptr<Connection> self);
    boost::asio::any_io_executor GetExecutor() { return socket_.get_executor(); }

    // From the server, on any thread: end the connection if it waits for its next request.
    void CloseIdle();
    // Any thread.
    bool WaitsForRequest() const { return idle_.load(); }

private:
    enum class Outcome { KeepAlive, Close, HandedOver };

    boost::asio::awaitable<void> Serve();

    boost::asio::awaitable<Outcome> ServeOneRequest();
    boost::asio::awaitable<bool> WaitForNextRequest();
    boost::asio::awaitable<boost::beast::error_code> ReadHeader();
    boost::asio::awaitable<void> AnswerMalformed(boost::beast::error_code ec);
    // 503 with Retry-After: the request did not fit the request memory budget.
    boost::asio::awaitable<void> AnswerOverBudget();
    boost::asio::awaitable<void> WriteSimpleAnswer(unsigned status, std::string_view reason,
                                                   std::string_view retryAfter = {});
    boost::asio::awaitable<bool> DiscardUnreadBody();
    boost::asio::awaitable<void> WriteAnswer(ResponseWriter& writer, bool keepAlive);
    boost::asio::awaitable<void> CloseGracefully();
    void CloseSocket();

    // Runs one socket operation that is cancelled when the deadline passes.
    template <class Operation>
    boost::asio::awaitable<boost::beast::error_code> Timed(std::chrono::steady_clock::time_point deadline,
                                                           Operation operation);
    // Runs one read under the current deadline.
    template <class Operation>
    boost::asio::awaitable<boost::beast::error_code> TimedRead(Operation operation);
    // Runs one write under the write time limit; a failed write leaves the connection unusable.
    template <class Operation>
    boost::asio::awaitable<void> TimedWrite(Operation operation);
    // One wait serves every operation whose deadline is no earlier than its end.
    void ArmTimer(std::chrono::steady_clock::time_point due);
    void TimerEnded(boost::beast::error_code ec, std::uint64_t generation);
    void StopTimer();

    // Feeds the parser what has been read already, up to the end of the header or of the whole request;
    // running out of bytes is no error here.
    boost::beast::error_code ParseBuffered(bool headerOnly);
    // Feeds the parser buffered body bytes, after giving the body room for them within the budget; a
    // body of at most bodyRoom bytes is expected. Sets overBudget_ when there is no room.
    boost::beast::error_code ParseBody(std::uint64_t bodyRoom);
    // Reads body bytes until the request is done, taking what the kernel holds first.
    boost::asio::awaitable<boost::beast::error_code> ReadRestOfBody(std::uint64_t bodyRoom, bool discard);
    // Appends what the kernel holds now to the buffer, without waiting; 0 when there is nothing.
    std::size_t ReceiveNow();
    // How much to read of a body at a time.
    std::size_t BodyReadSize() const;
    // Gives the body room for capacity bytes in all, within the budget; false when there is none.
    bool RoomForBody(std::uint64_t capacity);
    // Room for at least wanted more bytes in the buffer, which grows only within the budget; none (and
    // overBudget_ set) when the budget has no room.
    std::optional<boost::asio::mutable_buffer> SpaceToRead(std::size_t wanted);
    // What the request being read holds: read buffer, kept header and body.
    std::size_t Footprint() const;
    // Shrinks the read buffer back when it grew for a request, and gives back what is not held any more.
    void GiveBackRequestMemory();
    boost::asio::awaitable<Result<std::string>> ReadBody(std::uint64_t limit) override;
    Result<HijackedConnection> Hijack() override;

    Server& server_;
    boost::asio::ip::tcp::socket socket_;
    platform::net::SocketTicket ticket_;
    boost::asio::ip::tcp::endpoint remote_;
    boost::asio::steady_timer timer_;
    boost::beast::flat_buffer buffer_;
    std::optional<SafeRequestParser> parser_;
    MemoryShare memory_;

    std::chrono::steady_clock::time_point deadline_;
    static constexpr auto noOperation = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point operationDeadline_ = noOperation; // of the operation under way
    std::chrono::steady_clock::time_point timerDue_;                        // of the pending wait
    bool timerPending_ = false;
    std::uint64_t timerGeneration_ = 0; // a wait that ends with an older generation was replaced
    bool timedOut_ = false;
    std::atomic<bool> idle_{false}; // waiting for the next request; the server reads it on other threads
    bool writeFailed_ = false;      // part of an answer may be missing: nothing more can go out
    bool bodyTaken_ = false;
    bool bodyFailed_ = false;
    bool continueSent_ = false;
    std::size_t headerTaken_ = 0; // of the header block, by the parser
    bool overBudget_ = false;     // the request needed more than the request memory budget had left
    bool handedOver_ = false;
};

} // namespace platform::http::detail
