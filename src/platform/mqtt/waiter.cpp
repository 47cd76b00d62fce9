/*
 * Puts one thread to sleep in poll on an eventfd and, when given, a socket; Wake writes to the
 * eventfd, which ends a wait in progress or makes the next one return at once.
 */
#include "platform/mqtt/waiter.hpp"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::mqtt {

Waiter::Waiter() : event_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waiter::Ready Waiter::Wait(int socket, bool forWrite, std::chrono::milliseconds timeout)
{
    pollfd fds[2] = {{event_.Get(), POLLIN, 0}, {socket, static_cast<short>(POLLIN | (forWrite ? POLLOUT : 0)), 0}};
    Ready ready;
    const int n = ::poll(fds, socket >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (n <= 0) return ready; // a signal counts as a timeout: the caller's loop comes round again
    if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        // One read resets the counter to zero, so three wakes before a Wait end just that one;
        // left unread, it would make later waits return at once.
        while (::read(event_.Get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
        ready.woken = true;
    }
    if (socket >= 0) {
        ready.readable = (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        ready.writable = (fds[1].revents & POLLOUT) != 0;
    }
    return ready;
}

void Waiter::Wake()
{
    const std::uint64_t one = 1;
    while (::write(event_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace platform::mqtt
