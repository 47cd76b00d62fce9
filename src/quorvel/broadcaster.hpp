#pragma once

#include <boost/asio/awaitable.hpp>

#include "quorvel/status_payload.hpp"

namespace quorvel {

// Receives every status payload, in queue order, from the dispatch loop only; never twice at once.
// The dispatch loop takes the next status only when Broadcast has returned.
class Broadcaster {
public:
    virtual ~Broadcaster() = default;
    virtual boost::asio::awaitable<void> Broadcast(SharedStatusPayload payload) = 0;
};

} // namespace quorvel
