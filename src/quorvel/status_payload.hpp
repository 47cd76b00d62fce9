#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quorvel/event_id.hpp"

namespace quorvel {

// The object found under "MivoStatus", decoded once per status document and then shared read-only
// by every broadcaster and subscriber. It carries its canonical JSON encoding, made once, followed by
// the line feed that websocket messages end with, the Via value that pushes of it carry (the marks
// of the relays it crossed before, then this relay's own), and its place in the order of the statuses
// the relay relayed (its event id), which event stream subscribers resume from.
class StatusPayload {
public:
    explicit StatusPayload(std::string canonicalJson, std::string pushVia = {}, EventId id = {})
        : jsonLine_(std::move(canonicalJson)), pushVia_(std::move(pushVia)), id_(id)
    {
        jsonLine_ += '\n';
    }

    // Compact, members sorted by key, numbers normalised; no line feed.
    std::string_view Json() const { return std::string_view(jsonLine_).substr(0, jsonLine_.size() - 1); }
    // The same followed by one line feed.
    std::string_view JsonLine() const { return jsonLine_; }
    // Empty when the status carries no marks (made outside the relay's intake).
    std::string_view PushVia() const { return pushVia_; }
    // The sequence increases in queue order within the run that numbered it; all 0 when made outside
    // the dispatch loop.
    EventId Id() const { return id_; }

private:
    std::string jsonLine_;
    std::string pushVia_;
    EventId id_;
};

using SharedStatusPayload = std::shared_ptr<const StatusPayload>;

} // namespace quorvel
