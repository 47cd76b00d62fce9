#include "platform/net/socket_count.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>

#include <dirent.h>
#include <sys/resource.h>

#include "platform/process_usage.hpp"

namespace platform::net {

namespace {

std::atomic<std::size_t> openSockets{0};

constexpr std::int64_t notMeasured = -1;
std::atomic<std::int64_t> baseline{notMeasured};

// The descriptors open apart from the counted sockets, measured once: files, pipes, listening sockets
// and the like change little while the process serves. Sockets open but not counted yet are left out.
std::int64_t Baseline(std::int64_t uncounted = 0)
{
    std::int64_t measured = baseline.load(std::memory_order_acquire);
    if (measured != notMeasured) return measured;
    std::int64_t open = platform::CountOpenDescriptors();
    if (open < 0) return 0; // measured on a later call
    std::int64_t counted = static_cast<std::int64_t>(openSockets.load(std::memory_order_relaxed));
    std::int64_t fresh = std::max<std::int64_t>(open - counted - uncounted, 0);
    // Another thread may have measured meanwhile; the first value stays.
    if (baseline.compare_exchange_strong(measured, fresh, std::memory_order_acq_rel)) return fresh;
    return measured;
}

} // namespace

SocketTicket::SocketTicket()
{
    Baseline(1); // the socket this ticket is for is open already
    openSockets.fetch_add(1, std::memory_order_relaxed);
}

SocketTicket::~SocketTicket() { Release(); }

SocketTicket::SocketTicket(SocketTicket&& other) noexcept : held_(std::exchange(other.held_, false)) {}

SocketTicket& SocketTicket::operator=(SocketTicket&& other) noexcept
{
    if (this != &other) {
        Release();
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void SocketTicket::Release()
{
    if (std::exchange(held_, false)) openSockets.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t OpenSocketCount() { return openSockets.load(std::memory_order_relaxed); }

std::size_t DescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > std::numeric_limits<std::size_t>::max()) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t DescriptorBaseline() { return static_cast<std::size_t>(Baseline()); }

std::size_t DescriptorsLeft()
{
    std::size_t used = static_cast<std::size_t>(Baseline()) + OpenSocketCount();
    std::size_t limit = DescriptorLimit();
    return limit > used ? limit - used : 0;
}

} // namespace platform::net
