#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "latency_histogram.hpp"
#include "run_stats.hpp"
#include "target.hpp"

namespace loadgen {

// What the producers report: accepted counts per producer are the sequence numbers each receiver
// must see.
struct ProducerPlan {
    std::uint32_t id = 0;
    double intervalNs = 0; // 0: send the next status as soon as the previous one is answered
    std::int64_t firstSendNs = 0;
    std::int64_t stopNs = 0; // no status is sent at or after this time
    std::size_t payloadSize = 100;
};

struct ProducerResult {
    std::atomic<std::uint64_t> accepted{0}; // 2xx answers, in sequence order
    std::uint64_t windowAccepted = 0;       // 2xx answers received within the window
    std::uint64_t failures = 0;             // non-2xx answers and broken connections
    LatencyHistogram postTime;              // request sent to answer read, of the requests sent within the window
    std::string firstFailure;
};

// One keep-alive producer: posts statuses one after another on a single connection, paced to its
// share of the rate, each stamped with its sequence number and send time. Stops at its first failure.
boost::asio::awaitable<void> RunProducer(const Target& target, const RunWindow& window, ProducerPlan plan,
                                         ProducerResult& result);

// Registers a classic subscriber (POST /subscribe) and reports the answer's status, 0 on failure.
boost::asio::awaitable<unsigned> RegisterClassic(const Target& target, std::uint16_t port);

// Publishes one status of no run (run 0), so that the server holds a latest payload before the
// subscribers join; answers the status, 0 on failure.
boost::asio::awaitable<unsigned> PublishPrimer(const Target& target, std::size_t payloadSize);

} // namespace loadgen
