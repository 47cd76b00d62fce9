/*
 * Counts request bytes against an atomic limit; a share takes or returns just the difference
 * between what it holds and what its footprint needs beyond the allowance.
 */
#include "platform/http/memory_budget.hpp"

namespace platform::http {

bool MemoryBudget::TryTake(std::size_t bytes)
{
    const std::size_t limit = limit_.load(std::memory_order_relaxed);
    if (limit == 0) {
        // Counted even without a bound, because Give later subtracts the same bytes.
        used_.fetch_add(bytes, std::memory_order_relaxed);
        return true;
    }
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        // Subtracting from limit avoids overflow in used + bytes: with limit 100, used 70 and
        // bytes 40, 70 > 60 refuses.
        if (bytes > limit || used > limit - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

bool MemoryShare::Cover(std::size_t footprint)
{
    const std::size_t needed = Beyond(footprint);
    if (needed <= held_) return true;
    if (!budget_.TryTake(needed - held_)) return false;
    held_ = needed;
    return true;
}

void MemoryShare::Fit(std::size_t footprint)
{
    const std::size_t needed = Beyond(footprint);
    if (needed >= held_) return;
    budget_.Give(held_ - needed);
    held_ = needed;
}

} // namespace platform::http
