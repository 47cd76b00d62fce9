#include "platform/websocket/connection.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/posix/error_text.hpp"
#include "platform/websocket/detail/frame.hpp"

namespace platform::websocket {

namespace asio = boost::asio;
using detail::CloseCodeName;
using detail::FrameParser;
using detail::MakeCloseFrame;
using detail::MakeFrame;
using detail::Opcode;

const Error Connection::ErrWriteTimeout = Error::New("websocket: write timed out");
const Error Connection::ErrEarlierWriteFailed = Error::New("websocket: an earlier write failed");

namespace {

// Pongs and close answers must go out within this time.
constexpr auto controlWriteTimeLimit = std::chrono::seconds(1);

const Error errCloseSent = Error::New("websocket: close sent");
const Error errClosed = Error::New("websocket: connection closed");
const Error errPeerEnded = Error::New("connection ended by the peer");

std::string CloseText(int code, std::string_view reason)
{
    std::string text = "websocket: close " + std::to_string(code);
    if (std::string_view name = CloseCodeName(code); !name.empty()) {
        text += " (";
        text += name;
        text += ')';
    }
    if (!reason.empty()) {
        text += ": ";
        text += reason;
    }
    return text;
}

} // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::string remoteAddress, platform::net::SocketTicket ticket,
                       Stream stream)
    : socket_(std::move(socket)), remoteAddress_(std::move(remoteAddress)), stream_(stream), ticket_(std::move(ticket)),
      descriptor_(socket_.native_handle())
{
}

Error Connection::RefusalLocked(bool isControl) const
{
    if (firstWriteError_) return Error::WithDetail(ErrEarlierWriteFailed, firstWriteError_.Text());
    if (closeSent_ && !isControl) return errCloseSent;
    if (closed_) return errClosed;
    return {};
}

void Connection::CloseLocked()
{
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    ticket_.Release();
}

int Connection::SendNow(const std::string& frame, std::size_t& offset, bool moreFollows)
{
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0);
    while (offset < frame.size()) {
        ssize_t sent = ::send(descriptor_, frame.data() + offset, frame.size() - offset, flags);
        if (sent > 0) {
            offset += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            return sent < 0 ? errno : EAGAIN;
        }
    }
    return 0;
}

void Connection::StartMessageWrite(const std::shared_ptr<const std::string>& frame, MessageWriteObserver* observer,
                                   std::uint64_t id)
{
    if (auto outcome = TryMessageWrite(frame, observer, id)) observer->MessageWritten(*this, *outcome);
}

std::optional<Error> Connection::TryMessageWrite(const std::shared_ptr<const std::string>& frame,
                                                 MessageWriteObserver* observer, std::uint64_t id, bool moreFollows)
{
    std::lock_guard lock(mutex_);
    if (Error refusal = RefusalLocked(false)) return refusal;
    if (writing_) {
        queue_.push_back(Outgoing{.frame = frame, .observer = observer, .id = id}); // the strand's chain takes it
        return std::nullopt;
    }
    std::size_t offset = 0;
    int error = SendNow(*frame, offset, moreFollows);
    // A send without MSG_MORE pushes out whatever was held before it; so does the strand's write of a
    // rest that has to wait.
    held_ = error == 0 && moreFollows;
    if (error == 0) return Error{};
    if (error == EAGAIN || error == EWOULDBLOCK) {
        // The kernel's buffer is full: the strand writes the rest and reports.
        queue_.push_back(Outgoing{.frame = frame, .offset = offset, .observer = observer, .id = id});
        writing_ = true;
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
        return std::nullopt;
    }
    firstWriteError_ = Error::New("websocket: write failed: " + posix::SystemErrorText(error));
    // Closing is the strand's: the descriptor stays valid, but no send uses it any more.
    closed_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->socket_.close(ignored);
        std::lock_guard lock(self->mutex_);
        self->ticket_.Release();
    });
    return firstWriteError_;
}

void Connection::PushHeld()
{
    std::lock_guard lock(mutex_);
    if (!held_ || closed_) return;
    held_ = false;
    // Setting TCP_NODELAY (already set) makes the kernel send what it holds back.
    int on = 1;
    ::setsockopt(descriptor_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Connection::AbortMessageWrite(std::uint64_t id)
{
    asio::post(socket_.get_executor(), [self = shared_from_this(), id] {
        Outgoing given;
        bool cancelInFlight = false;
        {
            std::lock_guard lock(self->mutex_);
            auto& queue = self->queue_;
            auto it = std::find_if(queue.begin(), queue.end(),
                                   [id](const Outgoing& o) { return !o.isControl && o.id == id; });
            if (it == queue.end()) return;
            if (it == queue.begin() && self->asyncStarted_) {
                self->aborted_ = true;
                cancelInFlight = true;
            } else {
                given = std::move(*it);
                queue.erase(it);
                if (given.offset > 0) {
                    // Part of the frame is out already: the stream cannot carry anything else.
                    self->firstWriteError_ = ErrWriteTimeout;
                    self->CloseLocked();
                }
            }
        }
        // Outside the lock, which the write's completion (Written, on this strand too) takes.
        if (cancelInFlight) {
            self->cancelWrite_.emit(asio::cancellation_type::terminal);
        } else {
            given.observer->MessageWritten(*self, ErrWriteTimeout);
        }
    });
}

void Connection::WriteNext()
{
    std::shared_ptr<const std::string> frame;
    std::size_t offset = 0;
    bool isControl = false;
    std::vector<Outgoing> failed;
    Error failure;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            writing_ = false;
            return;
        }
        if (closed_) {
            failure = firstWriteError_ ? firstWriteError_ : errClosed;
            failed.swap(queue_);
            writing_ = false;
        } else {
            asyncStarted_ = true;
            aborted_ = false;
            frame = queue_.front().frame;
            offset = queue_.front().offset;
            isControl = queue_.front().isControl;
        }
    }
    if (!failed.empty()) {
        for (Outgoing& outgoing : failed) Settle(outgoing, failure);
        return;
    }
    if (isControl) {
        if (!controlTimer_) controlTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
        controlTimer_->expires_after(controlWriteTimeLimit);
        controlTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            {
                std::lock_guard lock(self->mutex_);
                if (!self->asyncStarted_ || self->queue_.empty() || !self->queue_.front().isControl) return;
                self->aborted_ = true;
            }
            self->cancelWrite_.emit(asio::cancellation_type::terminal);
        });
    }
    // The frame is held by the queue entry until Written; the buffer stays valid.
    asio::async_write(socket_, asio::buffer(*frame) + offset,
                      asio::bind_cancellation_slot(cancelWrite_.slot(),
                                                   [self = shared_from_this()](const boost::system::error_code& ec,
                                                                               std::size_t) { self->Written(ec); }));
}

void Connection::Written(const boost::system::error_code& ec)
{
    Outgoing done;
    std::vector<Outgoing> failed;
    Error error;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        done = std::move(queue_.front());
        queue_.erase(queue_.begin());
        asyncStarted_ = false;
        if (ec) {
            error = aborted_ ? ErrWriteTimeout : Error::New("websocket: write failed: " + ec.message());
            if (!firstWriteError_) firstWriteError_ = error;
            // A frame cut off in the middle leaves nothing usable on this stream.
            CloseLocked();
            failed.swap(queue_);
        }
        more = !queue_.empty();
        writing_ = more;
    }
    if (done.isControl && controlTimer_) controlTimer_->cancel();
    Settle(done, error);
    for (Outgoing& outgoing : failed) Settle(outgoing, error);
    if (more) WriteNext();
}

void Connection::Settle(Outgoing& outgoing, const Error& error)
{
    if (!outgoing.isControl) {
        outgoing.observer->MessageWritten(*this, error);
    } else if (outgoing.after == AfterControl::Nothing) {
        return; // reading goes on by itself
    } else if (outgoing.after == AfterControl::EndStream) {
        std::lock_guard lock(mutex_);
        boost::system::error_code ignored;
        if (!closed_) socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    } else if (outgoing.after == AfterControl::EndReading) {
        EndReading(readEndError_);
    } else if (error) {
        EndReading(error); // reading was paused for this answer and cannot go on without it
    } else {
        ResumeReading();
    }
}

void Connection::GoAway()
{
    {
        std::lock_guard lock(mutex_);
        if (closeSent_ || RefusalLocked(true)) return;
        closeSent_ = true;
    }
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
        if (self->stream_ == Stream::Plain) {
            self->QueueControl(std::string(), AfterControl::EndStream);
        } else {
            self->QueueControl(MakeCloseFrame(detail::goingAwayCode), AfterControl::Nothing);
        }
    });
}

void Connection::QueueControl(std::string frame, AfterControl after)
{
    Outgoing outgoing;
    outgoing.frame = std::make_shared<const std::string>(std::move(frame));
    outgoing.isControl = true;
    outgoing.after = after;
    Error refusal;
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        refusal = RefusalLocked(true);
        if (!refusal) {
            queue_.push_back(std::move(outgoing));
            start = !writing_;
            writing_ = true;
        }
    }
    if (refusal) {
        Settle(outgoing, refusal);
    } else if (start) {
        WriteNext();
    }
}

void Connection::StartReading(ReadObserver* observer)
{
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), observer] {
        self->readObserver_ = observer;
        self->ReadMore();
    });
}

void Connection::ReadMore()
{
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) { self->Readable(ec); });
}

void Connection::Readable(const boost::system::error_code& ec)
{
    if (ec) {
        EndReading(ReadError(ec));
        return;
    }
    // Large enough that a peer streaming frames costs few system calls; one per thread, since what
    // is left unparsed when reading pauses is kept apart.
    thread_local std::array<std::uint8_t, 16 * 1024> buffer;
    ssize_t received = 0;
    int error = 0;
    {
        std::lock_guard lock(mutex_); // the descriptor stays this connection's while it is used
        if (closed_) {
            error = EBADF;
        } else {
            received = ::recv(descriptor_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (received < 0) error = errno;
        }
    }
    if (received < 0 || error != 0) {
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
            ReadMore();
        } else {
            EndReading(ReadError(boost::system::error_code(error, boost::system::system_category())));
        }
        return;
    }
    if (received == 0) {
        EndReading(ReadError(asio::error::eof));
        return;
    }
    if (stream_ == Stream::Plain) {
        ReadMore(); // nothing the peer of a plain stream sends means anything
        return;
    }
    std::span<const std::uint8_t> data(buffer.data(), static_cast<std::size_t>(received));
    std::size_t consumed = 0;
    if (Parse(data, consumed)) {
        unparsed_.assign(data.begin() + static_cast<std::ptrdiff_t>(consumed), data.end());
        unparsedPosition_ = 0;
        return;
    }
    ReadMore();
}

void Connection::ResumeReading()
{
    std::size_t consumed = 0;
    if (Parse(std::span<const std::uint8_t>(unparsed_).subspan(unparsedPosition_), consumed)) {
        unparsedPosition_ += consumed;
        return;
    }
    std::vector<std::uint8_t>().swap(unparsed_);
    unparsedPosition_ = 0;
    ReadMore();
}

bool Connection::Parse(std::span<const std::uint8_t> data, std::size_t& consumed)
{
    consumed = 0;
    while (consumed < data.size()) {
        FrameParser::Step step = parser_.Consume(data.subspan(consumed));
        consumed += step.consumed;
        const FrameParser::Event& event = step.event;
        switch (event.kind) {
        case FrameParser::Event::Kind::None:
        case FrameParser::Event::Kind::Pong: break;
        case FrameParser::Event::Kind::Ping:
            // Reading pauses until the pong is out, so a peer that pings without reading cannot make
            // answers pile up.
            QueueControl(MakeFrame(Opcode::Pong, event.payload), AfterControl::ResumeReading);
            return true;
        case FrameParser::Event::Kind::Close: {
            int code = event.closeCode;
            readEndError_ = Error::New(CloseText(code, event.payload));
            if (readObserver_ != nullptr) readObserver_->PeerClosing(*this, code, event.payload);
            if (!MarkCloseSent()) {
                EndReading(readEndError_); // the answer to our own close frame: nothing more to send
                return true;
            }
            QueueControl(MakeCloseFrame(code == detail::noStatusCode ? std::nullopt : std::optional<int>(code)),
                         AfterControl::EndReading);
            return true;
        }
        case FrameParser::Event::Kind::ProtocolError:
            readEndError_ = Error::New("websocket: " + std::string(event.payload));
            if (!MarkCloseSent()) {
                EndReading(readEndError_); // no frame may follow the close frame sent already
                return true;
            }
            QueueControl(MakeCloseFrame(detail::protocolErrorCode, event.payload), AfterControl::EndReading);
            return true;
        }
    }
    return false;
}

void Connection::EndReading(const Error& why)
{
    if (ReadObserver* observer = std::exchange(readObserver_, nullptr)) observer->ReadEnded(*this, why);
}

bool Connection::MarkCloseSent()
{
    std::lock_guard lock(mutex_);
    return !std::exchange(closeSent_, true);
}

Error Connection::ReadError(const boost::system::error_code& ec) const
{
    {
        std::lock_guard lock(mutex_);
        if (firstWriteError_) return firstWriteError_;
    }
    if (stream_ == Stream::Plain) {
        if (ec == asio::error::eof) return errPeerEnded;
        return Error::New("read failed: " + ec.message());
    }
    if (ec == asio::error::eof) return Error::New(CloseText(detail::abnormalClosureCode, "unexpected EOF"));
    return Error::New("websocket: read failed: " + ec.message());
}

Error Connection::Close()
{
    std::lock_guard lock(mutex_);
    if (closed_) return {};
    closed_ = true;
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    ticket_.Release();
    return ec ? Error::New(ec.message()) : Error();
}

} // namespace platform::websocket
