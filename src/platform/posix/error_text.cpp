#include "platform/posix/error_text.hpp"

#include <cstring>

namespace platform::posix {

std::string SystemErrorText(int errorNumber)
{
    char buffer[256];
    // The GNU form, safe across threads unlike strerror: the text is either static or in buffer.
    return ::strerror_r(errorNumber, buffer, sizeof buffer);
}

std::string ErrorText(int errorNumber)
{
    std::string text = SystemErrorText(errorNumber);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

} // namespace platform::posix
