/*
 * Loops over write until the whole text is out or a call fails.
 */
#include "platform/posix/write_all.hpp"

#include <cerrno>

#include <unistd.h>

namespace platform::posix {

WriteResult WriteAll(int fd, std::string_view bytes)
{
    WriteResult result;
    while (result.written < bytes.size()) {
        // After a short write the next call starts behind the bytes taken: 3 of 10 leaves 7 from
        // offset 3.
        const ssize_t count = ::write(fd, bytes.data() + result.written, bytes.size() - result.written);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            result.error = errno;
            break;
        }
        if (count == 0) {
            // Nothing taken and no reason given: trying again would spin.
            result.error = EIO;
            break;
        }
        result.written += static_cast<std::size_t>(count);
    }
    return result;
}

} // namespace platform::posix
