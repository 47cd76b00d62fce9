#include "platform/process.hpp"

#include <cstdio>
#include <cstdlib>

#include <malloc.h>
#include <sys/resource.h>

namespace platform {

void ExitProcess(int status)
{
    std::fflush(nullptr);
    std::_Exit(status);
}

void RaiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void ReturnLargeBlocksWhenFreed()
{
    // A fixed threshold: the allocator would otherwise raise it after each large block freed. Statuses
    // of a kilobyte, frames and small requests stay far below it.
    constexpr int largeBlock = 64 * 1024;
    ::mallopt(M_MMAP_THRESHOLD, largeBlock);
}

} // namespace platform
