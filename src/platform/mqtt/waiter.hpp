#pragma once

#include <chrono>

#include "platform/posix/unique_fd.hpp"

namespace platform::mqtt {

// Lets a session's own thread sleep on its socket and be woken from any other thread (new work, a stop),
// without polling.
class Waiter {
public:
    Waiter();

    struct Ready {
        bool readable = false; // or closed, or failed: a read tells which
        bool writable = false;
        bool woken = false;
    };
    // socket < 0: only a wake or the timeout end the wait.
    Ready Wait(int socket, bool forWrite, std::chrono::milliseconds timeout);

    // Safe from every thread; wakes the current or the next Wait.
    void Wake();

private:
    posix::UniqueFd event_;
};

} // namespace platform::mqtt
