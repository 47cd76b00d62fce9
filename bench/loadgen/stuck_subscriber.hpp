#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "target.hpp"

namespace loadgen {

// A subscriber that joins with a tiny receive buffer and then never reads: what the server writes to
// it stays in the server's send buffer until the server gives it up. The kind says which endpoint it
// joins: "ws" (the websocket handshake on Target::subscribePath) or "sse" (a GET of an event stream on
// the given path).
struct StuckPlan {
    std::string kind = "ws"; // ws, sse, or both (taking turns, websocket first)
    std::string ssePath = "/subscribe_sse";
    double everyS = 2;        // a new one joins this often
    std::int64_t firstNs = 0; // the first joins then
    std::int64_t untilNs = 0; // none joins at or after this time
    int receiveBuffer = 4096; // SO_RCVBUF, set before connecting (the kernel doubles it)
};

struct StuckFigures {
    std::uint64_t joins = 0;    // connections opened and their request sent
    std::uint64_t failures = 0; // connections that could not be opened or sent to
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> sockets; // kept open until the run ends
};

// Opens stuck subscribers one after another as the plan says; runs on one io thread, which also owns
// the figures until the run ends.
boost::asio::awaitable<void> RunStuckJoins(const Target& target, StuckPlan plan, StuckFigures& figures);

} // namespace loadgen
