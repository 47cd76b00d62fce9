#include "platform/net/peer_timeouts.hpp"

#include <cerrno>
#include <string>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/posix/error_text.hpp"

namespace platform::net {

namespace {

Error SetInt(int socket, int level, int option, int value, const char* name)
{
    if (::setsockopt(socket, level, option, &value, sizeof value) == 0) return {};
    return Error::New(std::string("setsockopt ") + name + ": " + posix::ErrorText(errno));
}

} // namespace

Error WatchPeer(int socket, const PeerTimeouts& timeouts)
{
    const auto userTimeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(timeouts.userTimeout).count();
    struct Setting {
        int level;
        int option;
        int value;
        const char* name;
    };
    const Setting settings[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
        {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(timeouts.keepIdle.count()), "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(timeouts.keepInterval.count()), "TCP_KEEPINTVL"},
        {IPPROTO_TCP, TCP_KEEPCNT, timeouts.keepCount, "TCP_KEEPCNT"},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(userTimeoutMs), "TCP_USER_TIMEOUT"},
    };
    for (const Setting& setting : settings) {
        if (Error error = SetInt(socket, setting.level, setting.option, setting.value, setting.name)) return error;
    }
    return {};
}

} // namespace platform::net
