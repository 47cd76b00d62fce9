#pragma once

#include <cstddef>
#include <string>

namespace loadgen {

// The head of a server's unmasked websocket text frame (FIN and opcode 1) with this payload length.
inline std::string TextFrameHead(std::size_t payloadSize)
{
    std::string head;
    head.push_back(static_cast<char>(0x81));
    if (payloadSize < 126) {
        head.push_back(static_cast<char>(payloadSize));
    } else if (payloadSize < 65536) {
        head.push_back(static_cast<char>(126));
        head.push_back(static_cast<char>(payloadSize >> 8));
        head.push_back(static_cast<char>(payloadSize & 0xff));
    } else {
        head.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((payloadSize >> shift) & 0xff));
    }
    return head;
}

} // namespace loadgen
