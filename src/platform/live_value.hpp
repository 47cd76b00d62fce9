#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace platform {

// A value replaced whole while other threads read it: a reader takes the snapshot in place, which stays
// valid and unchanged as long as the reader holds it; a writer puts a new snapshot in place. Safe from
// every thread; an empty snapshot is a value too (the holder's user says what it means).
template <class T>
class LiveValue {
public:
    explicit LiveValue(std::shared_ptr<const T> initial = nullptr) : value_(std::move(initial)) {}
    LiveValue(const LiveValue&) = delete;
    LiveValue& operator=(const LiveValue&) = delete;

    std::shared_ptr<const T> Get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void Set(std::shared_ptr<const T> value)
    {
        std::shared_ptr<const T> replaced; // released after the lock, as readers may wait for it
        std::lock_guard lock(mutex_);
        replaced = std::exchange(value_, std::move(value));
    }

private:
    // A lock held for a copy of the pointer only. libstdc++ 12's atomic shared_ptr ends a load with a
    // relaxed unlock, so that a load is not ordered before a store that follows it.
    mutable std::mutex mutex_;
    std::shared_ptr<const T> value_;
};

} // namespace platform
