#pragma once

#include <string>

namespace chainmonitoring {

// One line of the generic metrics section of the main spool file.
class Variable {
public:
    virtual ~Variable() = default;

    virtual std::string GetName() const = 0;
    virtual std::string GetValue() const = 0;
    // The line without the application column and without the newline.
    virtual std::string Serialize() const = 0;
};

} // namespace chainmonitoring
