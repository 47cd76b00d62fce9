#pragma once

#include <atomic>
#include <memory>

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

    std::shared_ptr<const T> Get() const { return value_.load(std::memory_order_acquire); }
    void Set(std::shared_ptr<const T> value) { value_.store(std::move(value), std::memory_order_release); }

private:
    std::atomic<std::shared_ptr<const T>> value_;
};

} // namespace platform
