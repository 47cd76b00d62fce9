/*
 * Hands a file descriptor from owner to owner and closes it, with -1 for none.
 */
#include "platform/posix/unique_fd.hpp"

#include <cerrno>

#include <unistd.h>

namespace platform::posix {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) Reset(other.Release());
    return *this;
}

int UniqueFd::Release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::Reset(int fd)
{
    // Resetting to the descriptor already held must not close it.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::Close()
{
    if (fd_ < 0) return 0;
    const int closed = ::close(Release());
    return closed == 0 ? 0 : errno;
}

} // namespace platform::posix
