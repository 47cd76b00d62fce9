/*
 * Wraps the C rename call and turns its failure into an error naming both paths.
 */
#include "chainmonitoring/rename_file.hpp"

#include <cerrno>
#include <cstdio>

#include "platform/posix/error_text.hpp"

namespace chainmonitoring {

platform::Error RenameFile(const std::string& from, const std::string& to)
{
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
    // Saved first, since building the message may change errno.
    const int errorNumber = errno;
    return platform::Error::New("rename " + from + " " + to + ": " + platform::posix::ErrorText(errorNumber));
}

} // namespace chainmonitoring
