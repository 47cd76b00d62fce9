#pragma once

#include <chrono>

#include "platform/error.hpp"

namespace platform::net {

// How long the kernel keeps a TCP connection whose peer has gone without a word (cable pulled, power
// cut): keep-alive probes find it while nothing is sent, the user timeout while something is waiting
// to be acknowledged (and, the kernel's rule, ends probing once the peer has been silent that long).
// Whole seconds. The defaults give an idle connection up 45 to 55 s after its peer's last word, and one
// with data waiting 45 s after the first unacknowledged byte: a sender that writes at least every 15 s
// finds its peer gone within a minute.
struct PeerTimeouts {
    std::chrono::seconds keepIdle{15};     // without traffic before the first probe
    std::chrono::seconds keepInterval{10}; // between unanswered probes
    int keepCount = 4;                     // unanswered probes that end the connection
    std::chrono::seconds userTimeout{45};  // sent data unacknowledged for this long ends the connection
};

// Sets SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT and TCP_USER_TIMEOUT on the connected TCP
// socket; the first option that fails is named in the error. A connection the kernel ends this way
// reads and writes ETIMEDOUT from then on.
Error WatchPeer(int socket, const PeerTimeouts& timeouts);

} // namespace platform::net
