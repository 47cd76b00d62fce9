#pragma once

#include <chrono>
#include <string>

#include "chainmonitoring/variable.hpp"

namespace chainmonitoring {

// A metrics line carrying a point in time as whole seconds since 1970-01-01T00:00:00Z.
class Timestamp : public Variable {
private:
    std::string typeName;

public:
    Timestamp(std::string itemName, std::string subItemName, std::chrono::system_clock::time_point timeStamp);

    // The item column: "item,subItem", or "item" alone when subItem is empty.
    std::string GetName() const override;
    // The seconds, in decimal.
    std::string GetValue() const override;
    // "multi,<type>" padded to 25, a blank, the item column padded to 45, a blank, the seconds.
    std::string Serialize() const override;

    std::string ItemName;
    std::string SubItemName;
    std::chrono::system_clock::time_point TimeStamp;
};

Timestamp NewTimeStamp(std::string itemName, std::string subItemName, std::chrono::system_clock::time_point time);

} // namespace chainmonitoring
