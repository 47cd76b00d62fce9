#include "chainmonitoring/system_reason.hpp"

#include <cstring>

namespace chainmonitoring {

std::string SystemReason(int errorNumber)
{
    char buffer[256];
    // The GNU form, safe across threads: the text is either static or in buffer.
    std::string reason = ::strerror_r(errorNumber, buffer, sizeof buffer);
    for (char& c : reason) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return reason;
}

} // namespace chainmonitoring
