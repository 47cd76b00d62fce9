#include "platform/systemd/notifier.hpp"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/error_text.hpp"

namespace platform::systemd {

namespace {

// A decimal number without sign or anything around it; nothing otherwise.
bool ParseUnsigned(const char* text, std::uint64_t& value)
{
    if (text == nullptr || *text == '\0') return false;
    const char* end = text + std::strlen(text);
    auto [stop, error] = std::from_chars(text, end, value);
    return error == std::errc() && stop == end;
}

std::chrono::microseconds WatchdogFromEnvironment()
{
    std::uint64_t pid = 0;
    const char* pidText = std::getenv("WATCHDOG_PID");
    // The pings are meant for another process of the service (this one's parent, say).
    if (pidText != nullptr && (!ParseUnsigned(pidText, pid) || pid != static_cast<std::uint64_t>(::getpid())))
        return std::chrono::microseconds(0);
    std::uint64_t usec = 0;
    if (!ParseUnsigned(std::getenv("WATCHDOG_USEC"), usec) || usec > std::uint64_t(INT64_MAX))
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(static_cast<std::int64_t>(usec));
}

} // namespace

Notifier::Notifier(std::string_view socketPath, std::chrono::microseconds watchdogInterval)
    : watchdogInterval_(watchdogInterval)
{
    // An abstract name must have more than its '@'; a path must fit with its terminating zero.
    if (socketPath.size() < 2 && (socketPath.empty() || socketPath[0] == '@')) return;
    if (socketPath.size() >= sizeof address_.sun_path) return;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, socketPath.data(), socketPath.size());
    if (socketPath[0] == '@') address_.sun_path[0] = '\0';
    addressLength_ =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() + (socketPath[0] == '@' ? 0 : 1));
    socket_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

Notifier Notifier::FromEnvironment()
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr) return Notifier();
    return Notifier(path, WatchdogFromEnvironment());
}

Error Notifier::Notify(std::string_view state) const
{
    if (!Active()) return {};
    // A full receive queue of the manager costs this message rather than a blocked thread.
    const ssize_t sent = ::sendto(socket_.Get(), state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address_), addressLength_);
    if (sent < 0) return Error::New("failed to notify the service manager: " + posix::ErrorText(errno));
    return {};
}

} // namespace platform::systemd
