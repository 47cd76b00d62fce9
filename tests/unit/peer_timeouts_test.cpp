#include <chrono>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "platform/net/peer_timeouts.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int IntOption(int socket, int level, int option)
{
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(socket, level, option, &value, &length), 0);
    return value;
}

TEST(PeerTimeouts, TheKernelIsToldEachTimeInItsOwnUnit)
{
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();

    const platform::net::PeerTimeouts timeouts{std::chrono::seconds(7), std::chrono::seconds(3), 5,
                                               std::chrono::seconds(42)};
    ASSERT_FALSE(platform::net::WatchPeer(accepted.native_handle(), timeouts));
    const int fd = accepted.native_handle();
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 7);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 5);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 42000); // milliseconds
    // The defaults find a vanished peer within about a minute, idle or not.
    const platform::net::PeerTimeouts defaults;
    EXPECT_LE(defaults.keepIdle + defaults.keepInterval * defaults.keepCount, std::chrono::seconds(60));
    EXPECT_LE(defaults.userTimeout, std::chrono::seconds(60));
}

TEST(PeerTimeouts, WhatIsNoTcpSocketSaysWhichOptionFailed)
{
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    platform::Error error = platform::net::WatchPeer(pipeEnds[0], {});
    EXPECT_EQ(error.Text(), "setsockopt SO_KEEPALIVE: socket operation on non-socket");
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

} // namespace
