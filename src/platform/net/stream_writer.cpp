#include "platform/net/stream_writer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>

#include "platform/posix/coarse_clock.hpp"
#include "platform/posix/error_text.hpp"

namespace platform::net {

namespace asio = boost::asio;

namespace {

// Messages gathered into one system call; a queue longer than this is written in several.
constexpr std::size_t gatheredPerCall = 64;
// A written-out front part of the queue this long is dropped from the vector before it grows on.
constexpr std::size_t compactedFront = 32;

} // namespace

void WriteBatch::Close()
{
    std::vector<std::shared_ptr<StreamWriter>> held;
    held.swap(held_);
    for (const auto& writer : held) {
        writer->inBatch_ = false;
        if (!writer->waitingForRoom_) writer->Flush();
    }
}

StreamWriter::StreamWriter(asio::ip::tcp::socket socket, std::string remoteAddress, SocketTicket ticket,
                           StreamLimits limits, const StreamErrors& errors)
    : socket_(std::move(socket)), remoteAddress_(std::move(remoteAddress)), ticket_(std::move(ticket)), limits_(limits),
      errors_(errors)
{
}

void StreamWriter::MarkActivity()
{
    // Never before the writer's making, which the coarse clock may be behind by a few milliseconds.
    lastActivity_ = std::max(lastActivity_, posix::CoarseSystemNow());
}

void StreamWriter::StartReading(StreamObserver* observer)
{
    readObserver_ = observer;
    ReadMore();
}

void StreamWriter::ReadMore()
{
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                           if (!ec) self->MarkActivity();
                           self->Readable(ec);
                       });
}

void StreamWriter::EndReading(const Error& why)
{
    if (StreamObserver* observer = std::exchange(readObserver_, nullptr)) observer->ReadEnded(*this, why);
}

void StreamWriter::Send(const SharedBytes& message, WriteBatch* batch, MessageCount count,
                        std::chrono::steady_clock::time_point queuedAt)
{
    if (closed_ || messagesRefused_ || stop_ != StreamStop::None) return;
    queue_.push_back(Queued{message, queuedAt, {}, count == MessageCount::Counted});
    queuedBytes_ += message->size();
    if (waitingForRoom_) {
        CheckQueuedBytes(); // the peer is behind: the queue only grows until it reads
        return;
    }
    if (batch != nullptr) {
        if (!inBatch_) {
            inBatch_ = true;
            batch->held_.push_back(shared_from_this());
        }
        return;
    }
    Flush();
}

void StreamWriter::SendControl(SharedBytes frame, std::function<void(const Error&)> written)
{
    if (closed_) {
        Error error = stopError_ ? stopError_ : Error::New(errors_.failed + "connection closed");
        asio::post(GetExecutor(), [written = std::move(written), error] { written(error); });
        return;
    }
    queue_.push_back(Queued{std::move(frame), std::chrono::steady_clock::now(), std::move(written), false});
    if (!waitingForRoom_ && !inBatch_) Flush();
}

void StreamWriter::Flush()
{
    while (!closed_ && queueFront_ < queue_.size()) {
        std::array<iovec, gatheredPerCall> parts;
        std::size_t count = 0;
        std::size_t total = 0;
        for (std::size_t i = queueFront_; i < queue_.size() && count < parts.size(); ++i, ++count) {
            const std::string& bytes = *queue_[i].bytes;
            const std::size_t skip = i == queueFront_ ? frontOffset_ : 0;
            parts[count].iov_base = const_cast<char*>(bytes.data() + skip);
            parts[count].iov_len = bytes.size() - skip;
            total += parts[count].iov_len;
        }
        msghdr header{};
        header.msg_iov = parts.data();
        header.msg_iovlen = count;
        ssize_t sent = ::sendmsg(socket_.native_handle(), &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            Fail(Error::New(errors_.failed + posix::SystemErrorText(error)));
            return;
        }
        if (sent > 0) MarkActivity();
        // Settle what went out whole; the rest of a message cut short stays at the front.
        auto left = static_cast<std::size_t>(sent);
        while (queueFront_ < queue_.size()) {
            Queued& front = queue_[queueFront_];
            const std::size_t rest = front.bytes->size() - frontOffset_;
            if (left < rest) {
                frontOffset_ += left;
                if (!front.written) queuedBytes_ -= left;
                left = 0;
                break;
            }
            left -= rest;
            if (front.counted) ++messagesWritten_;
            if (!front.written) {
                queuedBytes_ -= rest;
            } else {
                // Posted: what a control frame's end starts (reading on) must not run inside this loop.
                asio::post(GetExecutor(), [written = std::move(front.written)] { written(Error()); });
            }
            front.bytes.reset();
            frontOffset_ = 0;
            ++queueFront_;
        }
        if (static_cast<std::size_t>(sent) < total) break; // the kernel's buffer is full
    }
    if (closed_) return;
    if (queueFront_ == queue_.size()) {
        queue_.clear();
        queueFront_ = 0;
        if (stop_ != StreamStop::None) (void)Close(); // a dropped peer has had its goodbye
        return;
    }
    if (queueFront_ >= compactedFront && queueFront_ * 2 >= queue_.size()) {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queueFront_));
        queueFront_ = 0;
    }
    WaitForRoom();
    if (stop_ == StreamStop::None) CheckQueuedBytes();
}

void StreamWriter::WaitForRoom()
{
    if (waitingForRoom_) return;
    waitingForRoom_ = true;
    ArmAgeTimer();
    socket_.async_wait(asio::ip::tcp::socket::wait_write,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                           self->waitingForRoom_ = false;
                           if (ec || self->closed_) return;
                           if (!self->inBatch_) self->Flush();
                       });
}

void StreamWriter::ArmAgeTimer()
{
    if (!timerArmed_) ArmTimer(queue_[queueFront_].queuedAt + limits_.oldestUnwritten);
}

void StreamWriter::ArmTimer(std::chrono::steady_clock::time_point at)
{
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    timer_->expires_at(at); // a wait still pending ends as cancelled
    timerArmed_ = true;
    timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        self->timerArmed_ = false;
        self->TimerFired();
    });
}

void StreamWriter::TimerFired()
{
    if (closed_) return;
    if (stop_ != StreamStop::None) {
        (void)Close(); // the goodbye did not get out in time
        return;
    }
    if (queueFront_ == queue_.size()) return;
    if (std::chrono::steady_clock::now() - queue_[queueFront_].queuedAt >= limits_.oldestUnwritten) {
        Drop(StreamStop::TooOld, errors_.timedOut);
        return;
    }
    ArmAgeTimer(); // the queue moved on: the new oldest message's turn
}

void StreamWriter::CheckQueuedBytes()
{
    if (queuedBytes_ > limits_.maxQueuedBytes) Drop(StreamStop::TooMuchQueued, errors_.tooMuchQueued);
}

void StreamWriter::Fail(const Error& error) { Drop(StreamStop::Failed, error); }

void StreamWriter::Drop(StreamStop why, Error error)
{
    if (stop_ != StreamStop::None || closed_) return;
    stop_ = why;
    stopError_ = std::move(error);
    // The rest of a message cut short must go before anything else can.
    const std::size_t kept = queueFront_ + (frontOffset_ > 0 ? 1 : 0);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(std::min(kept, queue_.size())), queue_.end());
    queuedBytes_ = 0;
    if (why == StreamStop::Failed) {
        (void)Close();
        return;
    }
    BeforeDrop(why);
    if (queueFront_ == queue_.size()) {
        (void)Close();
        return;
    }
    ArmTimer(std::chrono::steady_clock::now() + goodbyeTimeLimit);
    if (!waitingForRoom_ && !inBatch_) Flush();
}

Error StreamWriter::Close()
{
    if (closed_) return {};
    closed_ = true;
    if (timer_) timer_->cancel();
    // What could not go out is dropped, with the callbacks of control frames, which hold their
    // connection: nothing keeps it alive once its owner and its pending waits let go.
    queue_.clear();
    queueFront_ = 0;
    frontOffset_ = 0;
    queuedBytes_ = 0;
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    boost::system::error_code closing;
    socket_.close(closing);
    ticket_.Release();
    return closing ? Error::New(closing.message()) : Error();
}

} // namespace platform::net
