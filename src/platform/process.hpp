#pragma once

#include "platform/posix/write_all.hpp"

namespace platform {

inline constexpr int stdoutFd = 1;
inline constexpr int stderrFd = 2;
inline constexpr int fatalExitStatus = 1;
inline constexpr int panicExitStatus = 2;

// The process's own output (stdoutFd, stderrFd) goes out through the one writer of the tree.
using posix::WriteAll;

// Ends the process at once with the status, without running destructors: other threads may still be
// working, and nothing is buffered in user space (every output goes out with write calls).
[[noreturn]] void ExitProcess(int status);

// Raises the soft limit of open files to the hard limit, so that many subscribers can connect.
void RaiseOpenFileLimit();

} // namespace platform
