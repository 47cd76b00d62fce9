#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "logging/severity.hpp"

namespace logging {

// The one optional key/value of a record: "error" with a failure's text, or "route" with a route name.
struct Field {
    std::string_view key;
    std::string_view value;
};

// One call of the logger. Views stay valid while the record is being delivered.
struct LogRecord {
    std::chrono::system_clock::time_point time;
    Severity severity = Severity::Info;
    std::string_view message;
    std::optional<Field> field;
    // Further fields in key order, for records that name more than one thing.
    std::span<const Field> moreFields;
    // The JSON line, made by the first file sink that needs it and reused by the others.
    mutable std::string jsonLine;
};

// A record's fields in key order without copying them: its one field merged into the further ones.
class FieldsInKeyOrder {
public:
    explicit FieldsInKeyOrder(const LogRecord& record) : record_(record), fieldPending_(record.field.has_value()) {}

    // The next field, or nullptr after the last one.
    const Field* Peek() const
    {
        const Field* further = next_ < record_.moreFields.size() ? &record_.moreFields[next_] : nullptr;
        if (fieldPending_ && (further == nullptr || record_.field->key <= further->key)) return &*record_.field;
        return further;
    }

    // Peek, then moves on past that field.
    const Field* Next()
    {
        const Field* field = Peek();
        if (field == nullptr) return nullptr;
        if (fieldPending_ && field == &*record_.field) {
            fieldPending_ = false;
        } else {
            ++next_;
        }
        return field;
    }

private:
    const LogRecord& record_;
    bool fieldPending_;
    std::size_t next_ = 0;
};

} // namespace logging
