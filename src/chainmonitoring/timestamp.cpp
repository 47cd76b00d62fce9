/*
 * Formats a point in time as one metrics line. Serialize builds the line from GetName and
 * GetValue, which read the public members at each call, so a change to those shows in the next
 * line.
 */
#include "chainmonitoring/timestamp.hpp"

#include <utility>

#include <fmt/format.h>

namespace chainmonitoring {

Timestamp::Timestamp(std::string itemName, std::string subItemName, std::chrono::system_clock::time_point timeStamp)
    : typeName("timestamp"), ItemName(std::move(itemName)), SubItemName(std::move(subItemName)), TimeStamp(timeStamp)
{
}

std::string Timestamp::GetName() const
{
    if (SubItemName.empty()) return ItemName;
    return ItemName + "," + SubItemName;
}

std::string Timestamp::GetValue() const
{
    // Truncated toward zero: a time late in a second still reads as that second.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(TimeStamp.time_since_epoch());
    return std::to_string(seconds.count());
}

std::string Timestamp::Serialize() const
{
    // The widths are minimums: "multi,timestamp" has 15 characters and gets 10 blanks, while a
    // longer name is not cut and shifts the columns after it.
    return fmt::format("{:<25} {:<45} {}", "multi," + typeName, GetName(), GetValue());
}

Timestamp NewTimeStamp(std::string itemName, std::string subItemName, std::chrono::system_clock::time_point time)
{
    return Timestamp(std::move(itemName), std::move(subItemName), time);
}

} // namespace chainmonitoring
