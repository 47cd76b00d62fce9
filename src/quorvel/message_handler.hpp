#pragma once

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvel/broadcaster.hpp"
#include "quorvel/channels.hpp"

namespace quorvel {

// The dispatch loop: takes bodies one at a time, decodes each and hands its "MivoStatus" object to
// every broadcaster in list order. Returns when stopChannel is closed.
boost::asio::awaitable<void> messageHandler(StopChannel& stopChannel, StatusQueue& statusQueue,
                                            std::vector<Broadcaster*> broadcasters);

// One body's way through the loop: decode, log what cannot be dispatched, broadcast the rest.
boost::asio::awaitable<void> dispatchStatus(std::string_view body, const std::vector<Broadcaster*>& broadcasters);

} // namespace quorvel
