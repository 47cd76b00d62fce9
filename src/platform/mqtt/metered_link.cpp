#include "platform/mqtt/metered_link.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/error_text.hpp"

namespace platform::mqtt {

namespace {

// Bytes moved per system call; the broker's share is bounded by the allowance, not by this.
constexpr std::size_t chunkSize = 16 * 1024;
// What the library wrote is taken from its side only while less than this waits for the broker: the
// rest stays in the socketpair and then in the library's own queue, which tells it to wait.
constexpr std::size_t outgoingHeld = 64 * 1024;

Error errnoError(const char* what) { return Error::New(std::string("mqtt: ") + what + ": " + posix::ErrorText(errno)); }

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

} // namespace

const Error MeteredLink::ErrOverAllowance = Error::New("mqtt: the broker sent more than a publisher is owed");

MeteredLink::MeteredLink(posix::UniqueFd broker, posix::UniqueFd libraryPeer, std::size_t allowance)
    : broker_(std::move(broker)), libraryPeer_(std::move(libraryPeer)), ceiling_(allowance), allowance_(allowance)
{
}

Result<MeteredLink> MeteredLink::Interpose(int librarySocket, std::size_t allowance)
{
    posix::UniqueFd broker(::fcntl(librarySocket, F_DUPFD_CLOEXEC, 0));
    if (!broker.IsOpen()) return errnoError("dup");
    ::fcntl(broker.Get(), F_SETFL, ::fcntl(broker.Get(), F_GETFL) | O_NONBLOCK);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return errnoError("socketpair");
    posix::UniqueFd libraryEnd(pair[0]);
    posix::UniqueFd libraryPeer(pair[1]);
    // Atomic: the library's number never stands free for another thread's open to take.
    if (::dup3(libraryEnd.Get(), librarySocket, O_CLOEXEC) < 0) return errnoError("dup3");
    return MeteredLink(std::move(broker), std::move(libraryPeer), allowance);
}

void MeteredLink::Allow(std::size_t bytes) { allowance_ = std::min(ceiling_, allowance_ + bytes); }

Result<bool> MeteredLink::PassIncoming()
{
    bool moved = false;
    if (incoming_.empty() && !brokerClosed_) {
        // One byte over the allowance tells a broker that sent too much from one that sent just enough.
        std::string chunk(std::min(chunkSize, allowance_ + 1), '\0');
        const ssize_t n = ::recv(broker_.Get(), chunk.data(), chunk.size(), 0);
        if (n == 0) brokerClosed_ = true;
        if (n < 0 && !wouldBlock(errno) && errno != EINTR) {
            if (errno == ECONNRESET) return Error::New("mqtt: the connection was lost");
            return errnoError("read");
        }
        if (n > 0) {
            if (static_cast<std::size_t>(n) > allowance_) return ErrOverAllowance;
            allowance_ -= static_cast<std::size_t>(n);
            incoming_.assign(chunk.data(), static_cast<std::size_t>(n));
        }
    }
    if (!incoming_.empty()) {
        const ssize_t n = ::send(libraryPeer_.Get(), incoming_.data(), incoming_.size(), MSG_NOSIGNAL);
        if (n < 0 && !wouldBlock(errno) && errno != EINTR) return errnoError("pass on");
        if (n > 0) {
            incoming_.erase(0, static_cast<std::size_t>(n));
            moved = true;
        }
    }
    return moved;
}

Error MeteredLink::PassOutgoing()
{
    for (;;) {
        if (outgoing_.size() < outgoingHeld) {
            std::string chunk(chunkSize, '\0');
            const ssize_t n = ::recv(libraryPeer_.Get(), chunk.data(), chunk.size(), 0);
            if (n > 0) outgoing_.append(chunk.data(), static_cast<std::size_t>(n));
        }
        if (outgoing_.empty()) return {};
        const ssize_t n = ::send(broker_.Get(), outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (wouldBlock(errno) || errno == EINTR) return {};
            if (errno == ECONNRESET || errno == EPIPE) return Error::New("mqtt: the connection was lost");
            return errnoError("write");
        }
        outgoing_.erase(0, static_cast<std::size_t>(n));
    }
}

} // namespace platform::mqtt
