#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "platform/websocket/connection.hpp"
#include "platform/websocket/fan_out_workers.hpp"

namespace platform::websocket {

// Writes one prebuilt frame to many connections at once and waits until every write has finished or
// failed. One timer bounds them all: when the time limit passes, the writes still going are given up,
// which makes each of them report at once. Only the completion of the last write wakes the waiting
// coroutine, so no wake-up can be lost to a race with the timer. When the kernel takes every frame at
// once (the usual case), Write returns without arming the timer or waiting. A connection that refuses a
// write because an earlier one failed is not reported again.
class FanOut : private MessageWriteObserver {
public:
    using FailureHandler = std::function<void(Connection& connection, const Error& error)>;

    // Large fan-outs are shared with the workers when there are any, else with another thread of the
    // executor's io_context.
    FanOut(const boost::asio::any_io_executor& executor, FailureHandler onFailure,
           const FanOutWorkers* workers = nullptr);

    // With moreFollows (and a frame of at most 16 KiB: a larger one fills segments of its own) the
    // kernel may hold the frame back on each connection until the next write to it
    // (see Connection::TryMessageWrite); the caller sends what is held by a later write or PushHeld.
    // Should a write have to wait, whatever is held goes out at once: no subscriber waits for a slow
    // one to get what it was written.
    boost::asio::awaitable<void> Write(const std::vector<std::shared_ptr<Connection>>& connections,
                                       std::shared_ptr<const std::string> frame,
                                       std::chrono::steady_clock::duration timeLimit, bool moreFollows = false);

private:
    void MessageWritten(Connection& connection, const Error& error) override;
    // Starts the writes of one share; true when this dropped the count to zero (every write is over).
    bool WriteShare(const std::shared_ptr<Connection>* first, const std::shared_ptr<Connection>* last,
                    const std::shared_ptr<const std::string>& frame, std::uint64_t id);

    boost::asio::any_io_executor executor_;
    FailureHandler onFailure_;
    const FanOutWorkers* workers_;
    std::atomic<std::size_t> remaining_{0};
    std::uint64_t id_ = 0;
    // With moreFollows: the whole list, the shares whose loops are still starting writes, and whether
    // any write has to wait; the last loop to end pushes out what is held when one does.
    bool moreFollows_ = false;
    std::span<const std::shared_ptr<Connection>> all_;
    std::atomic<std::size_t> loopsRunning_{0};
    std::atomic<bool> anyWaiting_{false};
    // Shared, because the last write's report still holds the channel's lock while the waiting
    // coroutine may already have resumed on another thread and destroyed this fan-out.
    std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> allWritten_;
};

// A new id for a message write, unique in the process (see Connection::AbortMessageWrite).
std::uint64_t NextWriteId();

// Starts writing one prebuilt frame to one connection with a time limit of its own, and returns at
// once: nobody waits for it. The connection's own queue keeps it ahead of whatever is written to the
// connection later, so a caller that starts it under its lock keeps its order without holding the lock
// while the peer reads. onFailure runs once if the write fails or the time limit cuts it off.
void StartLoneWrite(const boost::asio::any_io_executor& executor, const std::shared_ptr<Connection>& connection,
                    std::shared_ptr<const std::string> frame, std::chrono::steady_clock::duration timeLimit,
                    FanOut::FailureHandler onFailure);

} // namespace platform::websocket
