#pragma once

#include <cstddef>
#include <string>

#include "platform/error.hpp"
#include "platform/posix/unique_fd.hpp"

namespace platform::mqtt {

// Stands between libmosquitto and the broker's socket once it is connected: the library's socket number
// becomes one end of a socketpair, and this passes the bytes both ways between the other end and the
// broker. libmosquitto 2.0.11 takes whatever packet length a broker declares and keeps all that follows
// (its client ignores even MQTT 5's maximum packet size), and one read call of it takes as much as keeps
// coming. So what the broker sends reaches the library only within an allowance: a client that
// subscribes to nothing is owed short acknowledgements and little else. TLS runs inside the library and
// through here unchanged. All calls on the owner's thread.
class MeteredLink {
public:
    static const Error ErrOverAllowance;

    // Takes over the library's connected socket librarySocket; its number stays the library's. allowance:
    // how many bytes the broker may send before Allow grants more, and at most ever ahead.
    static Result<MeteredLink> Interpose(int librarySocket, std::size_t allowance);

    int BrokerSocket() const { return broker_.Get(); }
    // Lets the broker send bytes more, up to the allowance's ceiling.
    void Allow(std::size_t bytes);
    // Passes on what the broker has sent, as far as the allowance and the library's side take it. True:
    // bytes moved, so the library has something new to read. ErrOverAllowance: the broker sent more.
    Result<bool> PassIncoming();
    // The broker ended its side and all it sent has been passed on.
    bool BrokerClosed() const { return brokerClosed_ && incoming_.empty(); }
    // Passes on what the library has written, as far as the broker's socket takes it.
    Error PassOutgoing();
    // Bytes of the library's wait for the broker's socket to take them.
    bool WantsWrite() const { return !outgoing_.empty(); }

private:
    MeteredLink(posix::UniqueFd broker, posix::UniqueFd libraryPeer, std::size_t allowance);

    posix::UniqueFd broker_;      // the connection to the broker
    posix::UniqueFd libraryPeer_; // the other end of the library's socket
    std::size_t ceiling_;
    std::size_t allowance_; // bytes the broker may still send
    std::string incoming_;  // taken from the broker, not yet taken by the library's side
    std::string outgoing_;  // written by the library, not yet taken by the broker's socket
    bool brokerClosed_ = false;
};

} // namespace platform::mqtt
