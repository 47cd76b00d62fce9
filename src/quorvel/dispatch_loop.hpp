#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvel/broadcaster.hpp"
#include "quorvel/dispatch_heartbeat.hpp"
#include "quorvel/event_id.hpp"
#include "quorvel/metrics/relay_metrics.hpp"
#include "quorvel/status_queue.hpp"

namespace quorvel {

// How long the dispatch loop keeps the io thread for statuses that wait, before the rest gets its turn.
inline constexpr std::chrono::milliseconds longestDispatchTurn{5};
// Up to this many statuses that wait in the queue are handed over as one batch (see Broadcaster).
inline constexpr std::size_t maxStatusesPerBatch = 8;

// The dispatch loop: takes statuses one at a time, decoded by the intake, and hands each "MivoStatus"
// object to every broadcaster in list order; a document without one is logged and dropped. The
// statuses found waiting one after another are handed over inside one batch. Returns when stopChannel is
// closed. Each start is a new run of event ids (see EventId). A status whose dispatch fails (an allocation, say) is
// logged and dropped; the loop goes on with the next one. The heartbeat, if any, is told when the loop waits for a
// status and when it takes one.
boost::asio::awaitable<void> messageHandler(StopChannel& stopChannel, StatusQueue& statusQueue,
                                            std::vector<Broadcaster*> broadcasters, RelayMetrics* metrics = nullptr,
                                            DispatchHeartbeat* heartbeat = nullptr);

// One status's way through the loop: log what cannot be dispatched, broadcast the rest. The id
// numbers the status among those the loop took.
boost::asio::awaitable<void> dispatchStatus(QueuedStatus status, const std::vector<Broadcaster*>& broadcasters,
                                            RelayMetrics* metrics = nullptr, EventId id = {});

} // namespace quorvel
