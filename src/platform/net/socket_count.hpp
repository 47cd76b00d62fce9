#pragma once

#include <cstddef>

namespace platform::net {

// Counts one socket the server holds open for as long as it lives (a moved-from or released ticket
// counts nothing), so that the server can tell how many descriptors it has left.
class SocketTicket {
public:
    SocketTicket();
    ~SocketTicket();
    SocketTicket(SocketTicket&& other) noexcept;
    SocketTicket& operator=(SocketTicket&& other) noexcept;
    SocketTicket(const SocketTicket&) = delete;
    SocketTicket& operator=(const SocketTicket&) = delete;

    // The socket has been closed: stop counting it now rather than when the ticket dies.
    void Release();

private:
    bool held_ = true;
};

// Sockets counted by live tickets, process-wide.
std::size_t OpenSocketCount();

// The soft limit on open descriptors, as it is now (it may change while the process runs).
std::size_t DescriptorLimit();

// Descriptors that can still be opened: the limit less those open when counting began and the
// counted sockets.
std::size_t DescriptorsLeft();

// The descriptors open apart from the counted sockets (files, pipes, the listening socket), measured
// when counting began.
std::size_t DescriptorBaseline();

} // namespace platform::net
