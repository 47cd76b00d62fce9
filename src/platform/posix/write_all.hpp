#pragma once

#include <cstddef>
#include <string_view>

namespace platform::posix {

// What WriteAll did: the bytes that went out, and 0 or the errno of the write that stopped it.
struct WriteResult {
    std::size_t written = 0;
    int error = 0;
};

// Writes every byte, going on after short writes and interruptions: one write call for a line when the
// kernel takes it whole.
WriteResult WriteAll(int fd, std::string_view bytes);

} // namespace platform::posix
