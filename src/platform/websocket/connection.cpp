#include "platform/websocket/connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/websocket/frame.hpp"

namespace platform::websocket {

namespace asio = boost::asio;

const Error Connection::ErrWriteTimeout = Error::New("websocket: write timed out");

namespace {

// Pongs and close answers must go out within this time.
constexpr auto controlWriteTimeLimit = std::chrono::seconds(1);

const Error errCloseSent = Error::New("websocket: close sent");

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

Connection::Connection(asio::ip::tcp::socket socket, std::string remoteAddress)
    : socket_(std::move(socket)), remoteAddress_(std::move(remoteAddress))
{
}

void Connection::StartMessageWrite(std::shared_ptr<const std::string> frame, MessageWriteObserver* observer,
                                   std::uint64_t id)
{
    asio::dispatch(socket_.get_executor(),
                   [self = shared_from_this(), frame = std::move(frame), observer, id]() mutable {
                       Outgoing outgoing;
                       outgoing.frame = std::move(frame);
                       outgoing.observer = observer;
                       outgoing.id = id;
                       self->Enqueue(std::move(outgoing));
                   });
}

void Connection::AbortMessageWrite(std::uint64_t id)
{
    asio::post(socket_.get_executor(), [self = shared_from_this(), id] {
        for (std::size_t i = 0; i < self->queue_.size(); ++i) {
            if (self->queue_[i].isControl || self->queue_[i].id != id) continue;
            if (i == 0 && self->writing_) {
                self->aborted_ = true;
                self->cancelWrite_.emit(asio::cancellation_type::terminal);
            } else {
                // Not started yet: fail it without touching the stream.
                Outgoing outgoing = std::move(self->queue_[i]);
                self->queue_.erase(self->queue_.begin() + static_cast<std::ptrdiff_t>(i));
                outgoing.observer->MessageWritten(*self, ErrWriteTimeout);
            }
            return;
        }
    });
}

void Connection::Enqueue(Outgoing outgoing)
{
    Error refusal = firstWriteError_ ? firstWriteError_ : (closeSent_ && !outgoing.isControl ? errCloseSent : Error());
    if (refusal) {
        Settle(outgoing, refusal);
        return;
    }
    queue_.push_back(std::move(outgoing));
    if (!writing_) WriteNext();
}

void Connection::WriteNext()
{
    if (queue_.empty()) {
        writing_ = false;
        return;
    }
    writing_ = true;
    aborted_ = false;
    const Outgoing& next = queue_.front();
    asio::const_buffer bytes = next.isControl ? asio::buffer(next.control) : asio::buffer(*next.frame);
    if (next.isControl) {
        if (!controlTimer_) controlTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
        controlTimer_->expires_after(controlWriteTimeLimit);
        controlTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || !self->writing_ || self->queue_.empty() || !self->queue_.front().isControl) return;
            self->aborted_ = true;
            self->cancelWrite_.emit(asio::cancellation_type::terminal);
        });
    }
    asio::async_write(socket_, bytes,
                      asio::bind_cancellation_slot(cancelWrite_.slot(),
                                                   [self = shared_from_this()](const boost::system::error_code& ec,
                                                                               std::size_t) { self->Written(ec); }));
}

void Connection::Written(const boost::system::error_code& ec)
{
    Outgoing done = std::move(queue_.front());
    queue_.erase(queue_.begin());
    if (done.isControl && controlTimer_) controlTimer_->cancel();

    Error error;
    if (ec) {
        error = aborted_ ? ErrWriteTimeout : Error::New("websocket: write failed: " + ec.message());
        if (!firstWriteError_) firstWriteError_ = error;
        // A frame cut off in the middle leaves nothing usable on this stream.
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    writing_ = false;
    Settle(done, error);
    if (error) {
        FailQueued();
        return;
    }
    if (!writing_) WriteNext();
}

void Connection::Settle(Outgoing& outgoing, const Error& error)
{
    if (!outgoing.isControl) {
        outgoing.observer->MessageWritten(*this, error);
    } else if (outgoing.after == AfterControl::EndReading) {
        EndReading(readEndError_);
    } else if (error) {
        EndReading(error); // reading was paused for this answer and cannot go on without it
    } else {
        ProcessReceived();
    }
}

void Connection::FailQueued()
{
    std::vector<Outgoing> failed;
    failed.swap(queue_);
    for (Outgoing& outgoing : failed) Settle(outgoing, firstWriteError_);
}

void Connection::QueueControl(std::string frame, AfterControl after)
{
    Outgoing outgoing;
    outgoing.control = std::move(frame);
    outgoing.isControl = true;
    outgoing.after = after;
    Enqueue(std::move(outgoing));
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
    socket_.async_read_some(asio::buffer(readBuffer_),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t size) {
                                self->Received(ec, size);
                            });
}

void Connection::Received(const boost::system::error_code& ec, std::size_t size)
{
    if (ec) {
        EndReading(ReadError(ec));
        return;
    }
    readPosition_ = 0;
    readEnd_ = static_cast<std::uint16_t>(size);
    ProcessReceived();
}

void Connection::ProcessReceived()
{
    while (readPosition_ < readEnd_) {
        std::span<const std::uint8_t> data(readBuffer_.data() + readPosition_, readEnd_ - readPosition_);
        FrameParser::Step step = parser_.Consume(data);
        readPosition_ = static_cast<std::uint16_t>(readPosition_ + step.consumed);
        const FrameParser::Event& event = step.event;
        switch (event.kind) {
        case FrameParser::Event::Kind::None:
        case FrameParser::Event::Kind::Pong:
            break;
        case FrameParser::Event::Kind::Ping:
            // Reading pauses until the pong is out, so a peer that pings without reading cannot make
            // answers pile up.
            QueueControl(MakeFrame(Opcode::Pong, event.payload), AfterControl::ResumeReading);
            return;
        case FrameParser::Event::Kind::Close: {
            int code = event.closeCode;
            readEndError_ = Error::New(CloseText(code, event.payload));
            if (readObserver_ != nullptr) readObserver_->PeerClosing(*this, code, event.payload);
            closeSent_ = true;
            QueueControl(MakeCloseFrame(code == noStatusCode ? std::nullopt : std::optional<int>(code)),
                         AfterControl::EndReading);
            return;
        }
        case FrameParser::Event::Kind::ProtocolError:
            readEndError_ = Error::New("websocket: " + std::string(event.payload));
            closeSent_ = true;
            QueueControl(MakeCloseFrame(protocolErrorCode, event.payload), AfterControl::EndReading);
            return;
        }
    }
    ReadMore();
}

void Connection::EndReading(const Error& why)
{
    if (ReadObserver* observer = std::exchange(readObserver_, nullptr)) observer->ReadEnded(*this, why);
}

Error Connection::ReadError(const boost::system::error_code& ec) const
{
    if (firstWriteError_) return firstWriteError_;
    if (ec == asio::error::eof) return Error::New(CloseText(abnormalClosureCode, "unexpected EOF"));
    return Error::New("websocket: read failed: " + ec.message());
}

Error Connection::Close()
{
    if (!socket_.is_open()) return {};
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    return ec ? Error::New(ec.message()) : Error();
}

} // namespace platform::websocket
