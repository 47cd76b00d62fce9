#include "quorvel/dispatch_loop.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"

namespace quorvel {

namespace asio = boost::asio;

asio::awaitable<void> dispatchStatus(QueuedStatus status, const std::vector<Broadcaster*>& broadcasters,
                                     RelayMetrics* metrics, EventId id)
{
    const auto taken = std::chrono::steady_clock::now();
    auto dropped = [metrics](DropReason reason) {
        if (metrics != nullptr) metrics->StatusDropped(reason);
    };
    switch (status.document.kind) {
    case DecodedStatus::Kind::Missing:
        logging::Error("MivoStatus content not found in message");
        dropped(DropReason::MivoStatusMissing);
        co_return;
    case DecodedStatus::Kind::NotObject:
        logging::Error("MivoStatus content is not a JSON object");
        dropped(DropReason::MivoStatusNotObject);
        co_return;
    case DecodedStatus::Kind::Object: break;
    }
    auto payload =
        std::make_shared<const StatusPayload>(std::move(status.document.payloadJson), std::move(status.pushVia), id);
    logging::Trace("Dispatching status {}", payload->Json());
    for (Broadcaster* broadcaster : broadcasters) co_await broadcaster->Broadcast(payload);
    if (metrics != nullptr) metrics->StatusDispatched(std::chrono::steady_clock::now() - taken);
}

asio::awaitable<void> messageHandler(StopChannel& stopChannel, StatusQueue& statusQueue,
                                     std::vector<Broadcaster*> broadcasters, RelayMetrics* metrics,
                                     DispatchHeartbeat* heartbeat)
{
    // A run of its own, whatever the clock says: an event stream subscriber that comes back after a
    // restart with an id of the run before is sent this run's latest status.
    const std::uint64_t run = DrawRun();
    std::uint64_t taken = 0;
    logging::Debug("Numbering statuses for event streams as run {:016x}", run);
    std::size_t takenInARow = 0;
    auto turnStart = std::chrono::steady_clock::now();
    auto turnOver = [&] {
        return takenInARow >= statusQueueCapacity ||
               std::chrono::steady_clock::now() - turnStart >= longestDispatchTurn;
    };
    auto takeWaiting = [&statusQueue](QueuedStatus& status) {
        return statusQueue.try_receive(
            [&status](boost::system::error_code, QueuedStatus waiting) { status = std::move(waiting); });
    };
    for (;;) {
        if (!stopChannel.is_open()) co_return;
        // A status that already waits is taken at once: the wait below costs more than a dispatch's
        // own work when producers keep the queue full.
        QueuedStatus status;
        if (!takeWaiting(status)) {
            takenInARow = 0;
            if (heartbeat != nullptr) heartbeat->Waiting();
            // Whichever is ready first: a body, or the close of stopChannel.
            auto [order, statusError, received, stopError] =
                co_await asio::experimental::make_parallel_group(statusQueue.async_receive(asio::deferred),
                                                                 stopChannel.async_receive(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            if (order[0] == 1 || statusError) co_return;
            status = std::move(received);
            turnStart = std::chrono::steady_clock::now();
        }
        // The statuses waiting now go out as one batch: it closes when the queue runs empty, when it is
        // full, or when the turn is over, and never later.
        for (Broadcaster* broadcaster : broadcasters) broadcaster->OpenBatch();
        for (std::size_t inBatch = 1;; ++inBatch) {
            if (metrics != nullptr) metrics->StatusTaken();
            if (heartbeat != nullptr) heartbeat->Took(std::chrono::steady_clock::now());
            ++takenInARow;
            // Nothing here throws by design; should it still happen, this status is lost, not the relay.
            try {
                co_await dispatchStatus(std::move(status), broadcasters, metrics, EventId{run, ++taken});
            } catch (const std::exception& failure) {
                logging::Error(logging::ErrorField(failure.what()), "failed to dispatch status");
            }
            if (inBatch == maxStatusesPerBatch || turnOver() || !takeWaiting(status)) break;
        }
        for (Broadcaster* broadcaster : broadcasters) broadcaster->CloseBatch();
        // Producers that wait for room refill the queue without running, so statuses could be taken
        // one after another for as long as they come: after a queue's worth or the longest turn,
        // everything else that is ready on the io thread (reads of requests, joins, leaves) gets its turn.
        if (turnOver()) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            takenInARow = 0;
            turnStart = std::chrono::steady_clock::now();
        }
    }
}

} // namespace quorvel
