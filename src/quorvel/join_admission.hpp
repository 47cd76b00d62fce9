#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/response_writer.hpp"
#include "quorvel/stream_subscribers.hpp"

namespace quorvel {

// Whether one more subscriber that holds its connection open may join: not once the subscribers of
// every kind that shares the count would leave fewer descriptors than the reserve for producers,
// probes, pushes and files (a reserve of 0 turns the check off).
class JoinAdmission {
public:
    // kind names the subscribers in the log ("websocket").
    JoinAdmission(StreamSubscribers& subscribers, std::size_t descriptorReserve, std::string kind)
        : subscribers_(subscribers), descriptorReserve_(descriptorReserve), kind_(std::move(kind))
    {
    }

    // Takes the subscriber's place, or answers 503 with Retry-After and returns false; logs once per
    // burst of refusals.
    bool Admit(platform::http::ResponseWriter& writer);

    // For the joins from now on; on the io thread that serves the requests.
    void SetDescriptorReserve(std::size_t descriptors) { descriptorReserve_ = descriptors; }

private:
    StreamSubscribers& subscribers_;
    std::size_t descriptorReserve_;
    std::string kind_;
    std::atomic<bool> refusingJoins_{false};
    std::atomic<std::uint64_t> refusedJoins_{0};
};

} // namespace quorvel
