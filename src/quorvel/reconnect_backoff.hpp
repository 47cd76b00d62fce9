#pragma once

#include <algorithm>
#include <chrono>
#include <random>

namespace quorvel {

// The wait before the next attempt to reach a peer that went away: 0.5 s doubling to 30 s, each wait
// drawn from its upper three quarters, so that a fleet whose broker came back does not return in step.
class ReconnectBackoff {
public:
    std::chrono::milliseconds Next()
    {
        const std::chrono::milliseconds ceiling = current_;
        current_ = std::min(current_ * 2, longest);
        std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(ceiling.count() / 4, ceiling.count());
        return std::chrono::milliseconds(draw(engine_));
    }

    void Reset() { current_ = shortest; }

    static constexpr std::chrono::milliseconds shortest{500};
    static constexpr std::chrono::milliseconds longest{30000};

private:
    std::chrono::milliseconds current_ = shortest;
    std::mt19937 engine_{std::random_device{}()};
};

} // namespace quorvel
