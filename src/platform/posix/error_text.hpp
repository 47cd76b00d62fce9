#pragma once

#include <string>

namespace platform::posix {

// The C library's text for an errno value as it writes it: "No such file or directory".
std::string SystemErrorText(int errorNumber);

// The same text starting lower-case, as this project's error texts do: "no such file or directory".
std::string ErrorText(int errorNumber);

} // namespace platform::posix
