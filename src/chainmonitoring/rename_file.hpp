#pragma once

#include <string>

#include "platform/error.hpp"

namespace chainmonitoring {

// Moves from onto to, replacing what is there. A failure reads "rename <from> <to>: <reason>", the
// reason being the system's text starting lower-case ("invalid cross-device link").
platform::Error RenameFile(const std::string& from, const std::string& to);

} // namespace chainmonitoring
