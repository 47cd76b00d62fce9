/*
 * Keeps a descriptor in one object at a time, with a negative number meaning none, and repeats raw
 * writes until no text is left.
 */
#include "chainmonitoring/file_descriptor.hpp"

#include <cerrno>

#include <unistd.h>

namespace chainmonitoring {

FileDescriptor::~FileDescriptor()
{
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        // Without this the source's destructor would close the descriptor now held here.
        other.fd_ = -1;
    }
    return *this;
}

bool WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t count = ::write(fd, text.data(), text.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

} // namespace chainmonitoring
