#pragma once

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvel/broadcaster.hpp"

namespace quorvel {

// Holds the dispatch loop inside its broadcast of a status whose payload contains the marker, until the
// loop is cancelled (while the io thread goes on serving): how tests show that the service manager's
// watchdog sees a hung loop. Only a test puts it among the broadcasters.
class DispatchStallForTest : public Broadcaster {
public:
    explicit DispatchStallForTest(std::string marker) : marker_(std::move(marker)) {}
    boost::asio::awaitable<void> Broadcast(SharedStatusPayload payload) override;

private:
    std::string marker_;
};

} // namespace quorvel
