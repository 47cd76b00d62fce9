/*
 * Ends the process and raises its open-file limit.
 */
#include "platform/process.hpp"

#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

namespace platform {

void ExitProcess(int status)
{
    // _Exit does not flush stdio streams, so they are flushed first.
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

} // namespace platform
