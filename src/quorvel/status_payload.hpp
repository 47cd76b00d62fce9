#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

// The object found under "MivoStatus", decoded once per status document and then shared read-only
// by every broadcaster and subscriber. It carries its canonical JSON encoding, made once, followed by
// the line feed that websocket messages end with, the Via value that pushes of it carry (the marks
// of the relays it crossed before, then this relay's own), and its place in the order of the statuses
// the relay relayed, which event stream subscribers resume from.
class StatusPayload {
public:
    explicit StatusPayload(std::string canonicalJson, std::string pushVia = {}, std::uint64_t sequence = 0)
        : jsonLine_(std::move(canonicalJson)), pushVia_(std::move(pushVia)), sequence_(sequence)
    {
        jsonLine_ += '\n';
    }

    // Compact, members sorted by key, numbers normalised; no line feed.
    std::string_view Json() const { return std::string_view(jsonLine_).substr(0, jsonLine_.size() - 1); }
    // The same followed by one line feed.
    std::string_view JsonLine() const { return jsonLine_; }
    // Empty when the status carries no marks (made outside the relay's intake).
    std::string_view PushVia() const { return pushVia_; }
    // Increasing in queue order, and from one run of the relay to the next; 0 when made outside the
    // dispatch loop.
    std::uint64_t Sequence() const { return sequence_; }

private:
    std::string jsonLine_;
    std::string pushVia_;
    std::uint64_t sequence_;
};

using SharedStatusPayload = std::shared_ptr<const StatusPayload>;

} // namespace quorvel
