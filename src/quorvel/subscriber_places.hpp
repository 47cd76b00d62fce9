#pragma once

#include <atomic>
#include <cstddef>

namespace quorvel {

// How many subscribers hold a connection open, counted across every kind that shares this count: each
// of them keeps a descriptor for long.
class SubscriberPlaces {
public:
    // A place for one more subscriber while fewer than `places` are taken; given back by Release.
    bool Take(std::size_t places)
    {
        if (taken_.fetch_add(1) < places) return true;
        taken_.fetch_sub(1);
        return false;
    }
    void Release() { taken_.fetch_sub(1); }
    std::size_t Taken() const { return taken_.load(); }

private:
    std::atomic<std::size_t> taken_{0};
};

} // namespace quorvel
