#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

// The object found under "MivoStatus", decoded once per status document and then shared read-only
// by every broadcaster and subscriber. It carries its canonical JSON encoding, made once, followed by
// the line feed that websocket messages end with.
class StatusPayload {
public:
    explicit StatusPayload(std::string canonicalJson) : jsonLine_(std::move(canonicalJson)) { jsonLine_ += '\n'; }

    // Compact, members sorted by key, numbers normalised; no line feed.
    std::string_view Json() const { return std::string_view(jsonLine_).substr(0, jsonLine_.size() - 1); }
    // The same followed by one line feed.
    std::string_view JsonLine() const { return jsonLine_; }

private:
    std::string jsonLine_;
};

using SharedStatusPayload = std::shared_ptr<const StatusPayload>;

} // namespace quorvel
