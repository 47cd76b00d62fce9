#include "platform/websocket/connection.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <sys/socket.h>

#include "platform/websocket/detail/frame.hpp"

namespace platform::websocket {

namespace asio = boost::asio;
using detail::CloseCodeName;
using detail::FrameParser;
using detail::MakeCloseFrame;
using detail::MakeFrame;
using detail::Opcode;

const Error Connection::ErrWriteTimeout = Error::New("websocket: write timed out");
const Error Connection::ErrTooMuchQueued = Error::New("websocket: too much queued for a slow peer");
const Error Connection::ErrPingTimeout = Error::New("websocket: ping timeout");

namespace {

const platform::net::StreamErrors streamErrors{Connection::ErrWriteTimeout, Connection::ErrTooMuchQueued,
                                               "websocket: write failed: "};

// The close code and reason a peer too slow for the writer's limits is sent.
constexpr int tooSlowCode = 1008;
constexpr std::string_view tooSlowReason = "too slow";
// The close code and reason a peer that did not answer a ping is sent: it has gone away, as far as the
// server can tell (1002 and 1011 would blame a protocol error or the server).
constexpr int pingTimeoutCode = detail::goingAwayCode;
constexpr std::string_view pingTimeoutReason = "ping timeout";

// One ping for every peer: empty, since an answer's payload is not looked at (any frame counts).
const platform::net::SharedBytes pingFrame = std::make_shared<const std::string>(MakeFrame(Opcode::Ping, {}));

// Code 4000 with the reason "bye", if the code has no name, gives "websocket: close 4000: bye".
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
                       platform::net::StreamLimits limits)
    : StreamWriter(std::move(socket), std::move(remoteAddress), std::move(ticket), limits, streamErrors),
      pings_(std::chrono::steady_clock::now())
{
}

void Connection::BeforeDrop(platform::net::StreamStop why)
{
    if (!MarkCloseSent()) return;
    if (why == platform::net::StreamStop::PeerSilent) {
        QueueControl(MakeCloseFrame(pingTimeoutCode, pingTimeoutReason), AfterControl::Nothing);
    } else {
        QueueControl(MakeCloseFrame(tooSlowCode, tooSlowReason), AfterControl::Nothing);
    }
}

void Connection::CheckPeer(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration interval)
{
    // Once a close frame is out the close handshake (and its own time limit) decides the end.
    if (Closed() || closeSent_ || Stopped() != platform::net::StreamStop::None) return;
    switch (pings_.Check(now, interval)) {
    case detail::PingSchedule::Due::Nothing: break;
    // Queued behind the messages, so never inside one; what it says comes back as traffic.
    case detail::PingSchedule::Due::Ping: SendControl(pingFrame, [](const Error&) {}); break;
    case detail::PingSchedule::Due::Drop: Drop(platform::net::StreamStop::PeerSilent, ErrPingTimeout); break;
    }
}

void Connection::GoAway()
{
    if (Closed() || !MarkCloseSent()) return;
    RefuseMessages();
    QueueControl(MakeCloseFrame(detail::goingAwayCode), AfterControl::Nothing);
}

void Connection::QueueControl(std::string frame, AfterControl after)
{
    auto self = std::static_pointer_cast<Connection>(shared_from_this());
    SendControl(std::make_shared<const std::string>(std::move(frame)), [self, after](const Error& error) {
        if (after == AfterControl::Nothing) return; // reading goes on by itself
        if (after == AfterControl::EndReading) {
            self->EndReading(self->readEndError_);
        } else if (error) {
            self->EndReading(error); // reading was paused for this answer and cannot go on without it
        } else {
            self->ResumeReading();
        }
    });
}

void Connection::Readable(const boost::system::error_code& ec)
{
    if (ec || Closed()) {
        EndReading(ReadError(ec ? ec : asio::error::bad_descriptor));
        return;
    }
    // Large enough that a peer streaming frames costs few system calls; one per thread, since what
    // is left unparsed when reading pauses is kept apart.
    thread_local std::array<std::uint8_t, 16 * 1024> buffer;
    ssize_t received = ::recv(Socket().native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received < 0) {
        const int error = errno;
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
    pings_.Heard(std::chrono::steady_clock::now());
    std::span<const std::uint8_t> data(buffer.data(), static_cast<std::size_t>(received));
    std::size_t consumed = 0;
    if (Parse(data, consumed)) {
        unparsed_.assign(data.begin() + static_cast<std::ptrdiff_t>(consumed), data.end());
        unparsedPosition_ = 0;
        return;
    }
    ReadMore();
}

// Goes on after a pong with the bytes kept by Readable, then returns to the socket. Another ping
// pauses it again: if 6 of 100 bytes are consumed, the next call starts at position 6.
void Connection::ResumeReading()
{
    std::size_t consumed = 0;
    if (Parse(std::span<const std::uint8_t>(unparsed_).subspan(unparsedPosition_), consumed)) {
        unparsedPosition_ += consumed;
        return;
    }
    // Swapping with an empty vector frees the memory, which clear would keep.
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
            if (ReadObserver() != nullptr) ReadObserver()->PeerClosing(*this, code, event.payload);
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

bool Connection::MarkCloseSent()
{
    RefuseMessages(); // nothing may follow a close frame
    return !std::exchange(closeSent_, true);
}

Error Connection::ReadError(const boost::system::error_code& ec) const
{
    if (StopError()) return StopError();
    if (ec == asio::error::eof) return Error::New(CloseText(detail::abnormalClosureCode, "unexpected EOF"));
    return Error::New("websocket: read failed: " + ec.message());
}

} // namespace platform::websocket
