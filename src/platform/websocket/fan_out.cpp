#include "platform/websocket/fan_out.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::websocket {

namespace asio = boost::asio;

namespace {
// A share smaller than this costs more than it saves: besides taking it up, every further thread that
// sends wakes the same readers from another core, and those wake-ups are most of a loopback delivery's
// cost (1,000 subscribers on a 15-core machine: shares of 32 spent a quarter more CPU per delivery than
// shares of 256, at about the same latency).
constexpr std::size_t smallestShare = 256;
// Writes the kernel may hold back wake no reader and cost little more than their system calls: one
// thread makes a thousand in about a millisecond, and sharing them out cost a fifth more CPU per
// delivery in hand-offs than it saved.
constexpr std::size_t smallestHeldShare = 1024;
// Copying dominates the write of a large frame: each further 4 KiB of it counts as one more write
// towards a share (64 KiB frames to 100 subscribers: six threads delivered three times what one did).
constexpr std::size_t bytesPerWrite = 4096;
// A frame this large fills segments of its own: holding it back saves none, and would keep its copies
// on one thread.
constexpr std::size_t largestHeldFrame = 16 * 1024;

// A connection whose earlier write failed was reported with that write; the writes it refuses until it
// is off its list are not failures of their own.
void Report(const FanOut::FailureHandler& onFailure, Connection& connection, const Error& error)
{
    if (error && onFailure && !error.Is(Connection::ErrEarlierWriteFailed)) onFailure(connection, error);
}

// One write nobody waits for. It keeps itself alive until the connection reports it; the timer's
// handler keeps it alive too, and the same count as in FanOut decides who saw the end.
class LoneWrite : public MessageWriteObserver, public std::enable_shared_from_this<LoneWrite> {
public:
    LoneWrite(const asio::any_io_executor& executor, FanOut::FailureHandler onFailure)
        : timer_(asio::make_strand(executor)), onFailure_(std::move(onFailure))
    {
    }

    void Start(const std::shared_ptr<Connection>& connection, std::shared_ptr<const std::string> frame,
               std::chrono::steady_clock::duration timeLimit)
    {
        keepAlive_ = shared_from_this();
        const std::uint64_t id = NextWriteId();
        connection->StartMessageWrite(std::move(frame), this, id);
        if (remaining_.fetch_sub(1) == 2) return; // reported already: the kernel took it at once
        timer_.expires_after(timeLimit);
        timer_.async_wait([self = shared_from_this(), connection, id](const boost::system::error_code& ec) {
            if (!ec) connection->AbortMessageWrite(id);
        });
        if (remaining_.fetch_sub(1) == 1) CancelTimer(); // finished while the timer was being armed
    }

private:
    void MessageWritten(Connection& connection, const Error& error) override
    {
        auto self = std::move(keepAlive_); // this object may go once the call ends
        Report(onFailure_, connection, error);
        if (remaining_.fetch_sub(1) == 1) CancelTimer();
    }

    void CancelTimer()
    {
        asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
    }

    asio::steady_timer timer_;
    FanOut::FailureHandler onFailure_;
    std::shared_ptr<LoneWrite> keepAlive_;
    // The launcher's count, the timer-arming step's count and the write's own.
    std::atomic<int> remaining_{3};
};

} // namespace

std::uint64_t NextWriteId()
{
    static std::atomic<std::uint64_t> lastId{0};
    return ++lastId;
}

void StartLoneWrite(const asio::any_io_executor& executor, const std::shared_ptr<Connection>& connection,
                    std::shared_ptr<const std::string> frame, std::chrono::steady_clock::duration timeLimit,
                    FanOut::FailureHandler onFailure)
{
    std::make_shared<LoneWrite>(executor, std::move(onFailure))->Start(connection, std::move(frame), timeLimit);
}

FanOut::FanOut(const asio::any_io_executor& executor, FailureHandler onFailure, const FanOutWorkers* workers)
    : executor_(executor), onFailure_(std::move(onFailure)), workers_(workers),
      allWritten_(
          std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(executor, 1))
{
}

asio::awaitable<void> FanOut::Write(const std::vector<std::shared_ptr<Connection>>& connections,
                                    std::shared_ptr<const std::string> frame,
                                    std::chrono::steady_clock::duration timeLimit, bool moreFollows)
{
    if (connections.empty()) co_return;
    id_ = NextWriteId();
    moreFollows_ = moreFollows && frame->size() <= largestHeldFrame;
    all_ = connections;
    anyWaiting_.store(false, std::memory_order_relaxed);
    // Large fan-outs are shared: each write is a system call, and every core can make them. The other
    // shares' loops touch only what outlives this call (the list is not changed until this call
    // returns, which needs every write of every share to be reported).
    const std::size_t helpers = workers_ != nullptr ? workers_->Size() : 1;
    const std::size_t shares = std::clamp<std::size_t>(connections.size() * (1 + frame->size() / bytesPerWrite) /
                                                           (moreFollows_ ? smallestHeldShare : smallestShare),
                                                       1, helpers + 1);
    const std::shared_ptr<Connection>* first = connections.data();
    auto shareStart = [&](std::size_t share) { return first + connections.size() * share / shares; };
    // One count per write and one per share, dropped once the share has started all of its writes.
    // Each share counts the writes that finish inside its loop by itself and drops them together with
    // its own, so the usual delivery touches nothing that another thread touches. Whoever drops the
    // count to zero knows every write is done; when that is this call's share, no write went
    // asynchronous and neither the timer nor a wake-up is needed.
    remaining_.store(connections.size() + shares);
    loopsRunning_.store(shares);
    for (std::size_t share = 1; share < shares; ++share) {
        auto executor = workers_ != nullptr ? workers_->Executor(share - 1) : executor_;
        asio::post(executor, [this, begin = shareStart(share), end = shareStart(share + 1), frame, id = id_,
                              channel = allWritten_] {
            if (WriteShare(begin, end, frame, id)) channel->try_send(boost::system::error_code{});
        });
    }
    const std::shared_ptr<Connection>* middle = shareStart(1);
    if (WriteShare(first, middle, frame, id_)) co_return;

    // The timer's handler may run after this call has returned (it fired just as the last write
    // finished): it owns what it needs, and an abort for a finished write does nothing.
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(executor_), timeLimit);
    auto targets = std::make_shared<const std::vector<std::shared_ptr<Connection>>>(connections);
    timer->async_wait([timer, targets, id = id_](const boost::system::error_code& ec) {
        if (ec) return;
        for (const auto& connection : *targets) connection->AbortMessageWrite(id);
    });
    // Not cancellable: the writes report to this object, so it stays until they have, which the timer
    // bounds.
    co_await allWritten_->async_receive(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

bool FanOut::WriteShare(const std::shared_ptr<Connection>* first, const std::shared_ptr<Connection>* last,
                        const std::shared_ptr<const std::string>& frame, std::uint64_t id)
{
    std::size_t finished = 1; // the share's own count
    bool waiting = false;
    for (auto it = first; it != last; ++it) {
        if (auto outcome = (*it)->TryMessageWrite(frame, this, id, moreFollows_)) {
            Report(onFailure_, **it, *outcome);
            ++finished;
        } else {
            waiting = true;
        }
    }
    if (moreFollows_) {
        if (waiting) anyWaiting_.store(true, std::memory_order_relaxed);
        // The list stays valid: this share's own count has not been dropped yet.
        if (loopsRunning_.fetch_sub(1, std::memory_order_acq_rel) == 1 && anyWaiting_.load(std::memory_order_relaxed)) {
            for (const auto& connection : all_) connection->PushHeld();
        }
    }
    return remaining_.fetch_sub(finished) == finished;
}

void FanOut::MessageWritten(Connection& connection, const Error& error)
{
    Report(onFailure_, connection, error);
    if (remaining_.fetch_sub(1) == 1) {
        auto channel = allWritten_; // this fan-out may be gone before try_send returns
        channel->try_send(boost::system::error_code{});
    }
}

} // namespace platform::websocket
