/*
 * Runs the server side of an event stream on top of the stream writer, which does the writing.
 * GoAway closes the sending half behind what is queued, while Readable discards input and asks for
 * more until the peer ends, reading fails or the writer has a stop error. Each path through
 * Readable ends in either ReadMore or EndReading.
 */
#include "platform/http/event_stream_connection.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include <sys/socket.h>

namespace platform::http {

namespace asio = boost::asio;

const Error EventStreamConnection::ErrWriteTimeout = Error::New("event stream: write timed out");
const Error EventStreamConnection::ErrTooMuchQueued = Error::New("event stream: too much queued for a slow peer");

namespace {

const Error errPeerEnded = Error::New("connection ended by the peer");
// Must stay below the two error definitions: objects in one source file are initialized in order
// of definition.
const platform::net::StreamErrors streamErrors{EventStreamConnection::ErrWriteTimeout,
                                               EventStreamConnection::ErrTooMuchQueued, "event stream: write failed: "};

} // namespace

EventStreamConnection::EventStreamConnection(asio::ip::tcp::socket socket, std::string remoteAddress,
                                             platform::net::SocketTicket ticket, platform::net::StreamLimits limits)
    : StreamWriter(std::move(socket), std::move(remoteAddress), std::move(ticket), limits, streamErrors)
{
}

void EventStreamConnection::GoAway()
{
    if (Closed() || std::exchange(goingAway_, true)) return;
    RefuseMessages();
    auto self = std::static_pointer_cast<EventStreamConnection>(shared_from_this());
    // The empty message adds no bytes; its callback shuts down the sending half alone, so reading
    // can go on until the peer closes too. Capturing self keeps the connection alive until then.
    SendControl(std::make_shared<const std::string>(), [self](const Error& error) {
        boost::system::error_code ignored;
        if (!error && !self->Closed()) self->Socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    });
}

void EventStreamConnection::Readable(const boost::system::error_code& ec)
{
    // Checked before ec, so that the reason for stopping is reported rather than the read error
    // that may follow from it.
    if (StopError()) {
        EndReading(StopError());
        return;
    }
    if (ec || Closed()) {
        EndReading(Error::New("read failed: " + (ec ? ec.message() : std::string("connection closed"))));
        return;
    }
    // Connections on a thread can share this buffer because its contents are never looked at. One
    // call takes at most 4096 bytes, so 10000 waiting bytes need at least three rounds through
    // ReadMore.
    thread_local std::array<char, 4096> discarded;
    ssize_t received = ::recv(Socket().native_handle(), discarded.data(), discarded.size(), MSG_DONTWAIT);
    if (received > 0) {
        ReadMore();
        return;
    }
    const int error = received < 0 ? errno : 0;
    if (received < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
        ReadMore();
    } else if (received == 0) {
        EndReading(errPeerEnded);
    } else {
        EndReading(
            Error::New("read failed: " + boost::system::error_code(error, boost::system::system_category()).message()));
    }
}

} // namespace platform::http
