#include "platform/websocket/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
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

void Connection::StartMessageWrite(std::shared_ptr<const std::string> frame, MessageWriteObserver* observer)
{
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), frame = std::move(frame), observer]() mutable {
        Outgoing outgoing;
        outgoing.frame = std::move(frame);
        outgoing.observer = observer;
        self->Enqueue(std::move(outgoing));
    });
}

void Connection::AbortMessageWrite()
{
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        for (std::size_t i = 0; i < self->queue_.size(); ++i) {
            if (self->queue_[i].isControl) continue;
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
        if (outgoing.isControl) {
            if (controlWritten_) std::exchange(controlWritten_, std::nullopt).value()(refusal);
        } else {
            outgoing.observer->MessageWritten(*this, refusal);
        }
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
    if (done.isControl) {
        if (controlWritten_) std::exchange(controlWritten_, std::nullopt).value()(error);
    } else {
        done.observer->MessageWritten(*this, error);
    }
    if (error) {
        FailQueued();
        writing_ = false;
        return;
    }
    WriteNext();
}

void Connection::FailQueued()
{
    std::vector<Outgoing> failed;
    failed.swap(queue_);
    for (Outgoing& outgoing : failed) {
        if (outgoing.isControl) {
            if (controlWritten_) std::exchange(controlWritten_, std::nullopt).value()(firstWriteError_);
        } else {
            outgoing.observer->MessageWritten(*this, firstWriteError_);
        }
    }
}

asio::awaitable<Error> Connection::WriteControl(std::string frame)
{
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Error)>(
        [self = shared_from_this(), frame = std::move(frame)](auto handler) mutable {
            asio::dispatch(self->socket_.get_executor(),
                           [self, frame = std::move(frame), handler = std::move(handler)]() mutable {
                               self->controlWritten_.emplace(std::move(handler));
                               Outgoing outgoing;
                               outgoing.control = std::move(frame);
                               outgoing.isControl = true;
                               self->Enqueue(std::move(outgoing));
                           });
        },
        asio::use_awaitable);
}

asio::awaitable<Error> Connection::ReadUntilClosed(std::function<void(int code, std::string_view reason)> onClose)
{
    for (;;) {
        auto [ec, received] =
            co_await socket_.async_read_some(asio::buffer(readBuffer_), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ReadError(ec);
        std::span<const std::uint8_t> data(readBuffer_.data(), received);
        while (!data.empty()) {
            FrameParser::Step step = parser_.Consume(data);
            data = data.subspan(step.consumed);
            const FrameParser::Event& event = step.event;
            switch (event.kind) {
            case FrameParser::Event::Kind::None:
            case FrameParser::Event::Kind::Pong:
                break;
            case FrameParser::Event::Kind::Ping:
                co_await WriteControl(MakeFrame(Opcode::Pong, event.payload));
                break;
            case FrameParser::Event::Kind::Close: {
                int code = event.closeCode;
                std::string reason(event.payload);
                onClose(code, reason);
                closeSent_ = true;
                co_await WriteControl(MakeCloseFrame(code == noStatusCode ? std::nullopt : std::optional<int>(code)));
                co_return Error::New(CloseText(code, reason));
            }
            case FrameParser::Event::Kind::ProtocolError: {
                std::string reason(event.payload);
                closeSent_ = true;
                co_await WriteControl(MakeCloseFrame(protocolErrorCode, reason));
                co_return Error::New("websocket: " + reason);
            }
            }
        }
    }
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
