#pragma once

#include <string>
#include <string_view>

namespace chainmonitoring {

// The path cleaned without asking the file system: repeated and trailing separators and "." elements
// go, ".." removes the element before it (at the root it stays at the root). "" and what cleans away
// entirely become ".".
std::string CleanPath(std::string_view path);

// directory and name joined with one separator, then cleaned; an empty directory gives the name alone.
std::string JoinPath(std::string_view directory, std::string_view name);

} // namespace chainmonitoring
