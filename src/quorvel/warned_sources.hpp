#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

namespace quorvel {

// Remembers which sources a warning has been logged for, so that a device repeating a fault fills the
// log with one record, not one per request. The memory is bounded: once full it starts over.
class WarnedSources {
public:
    // True the first time a source is seen (since the last start-over).
    bool First(const std::string& source)
    {
        std::lock_guard lock(mutex_);
        if (sources_.size() >= capacity) sources_.clear();
        return sources_.insert(source).second;
    }

private:
    static constexpr std::size_t capacity = 1024;
    std::mutex mutex_;
    std::unordered_set<std::string> sources_;
};

} // namespace quorvel
