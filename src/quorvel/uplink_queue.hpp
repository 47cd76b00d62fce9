#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "quorvel/status_payload.hpp"

namespace quorvel {

// The statuses the uplink has yet to hand to its broker, oldest first, at most capacity of them: a full
// queue drops its oldest, since the fleet wants the newest state of the unit. Safe to use from every thread.
class UplinkQueue {
public:
    explicit UplinkQueue(std::size_t capacity) : capacity_(capacity) {}

    // The number of statuses dropped to make room.
    std::size_t Push(SharedStatusPayload payload)
    {
        std::lock_guard lock(mutex_);
        statuses_.push_back(std::move(payload));
        return trim();
    }

    // Statuses handed out but not confirmed go back in front, in their order; the number dropped.
    std::size_t PushFront(std::vector<SharedStatusPayload> payloads)
    {
        std::lock_guard lock(mutex_);
        statuses_.insert(statuses_.begin(), payloads.begin(), payloads.end());
        return trim();
    }

    SharedStatusPayload Pop()
    {
        std::lock_guard lock(mutex_);
        if (statuses_.empty()) return nullptr;
        SharedStatusPayload oldest = std::move(statuses_.front());
        statuses_.pop_front();
        return oldest;
    }

    std::size_t Size() const
    {
        std::lock_guard lock(mutex_);
        return statuses_.size();
    }

private:
    std::size_t trim()
    {
        std::size_t dropped = 0;
        for (; statuses_.size() > capacity_; ++dropped) statuses_.pop_front();
        return dropped;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<SharedStatusPayload> statuses_;
};

} // namespace quorvel
