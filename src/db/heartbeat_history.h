// The record of every heartbeat run, one row of heartbeat_history each; rows are never
// changed or deleted. Times and counts are unsigned here and signed 64-bit in the table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvenix::db {

struct HeartbeatHistoryEntry {
    std::string id;  // random version-4 UUID made by the run
    std::string agent_name;
    uint64_t timestamp = 0;  // start of the run, Unix seconds
    uint64_t duration_ms = 0;
    std::string prompt;
    std::string response;
    bool action_taken = false;
    std::optional<uint64_t> token_usage_prompt;
    std::optional<uint64_t> token_usage_completion;
    bool success = false;
    std::optional<std::string> error_message;

    bool operator==(const HeartbeatHistoryEntry&) const = default;
};

// A plain insert: an existing id is a constraint error; a value above the signed 64-bit
// maximum cannot be stored.
Status insert_heartbeat_history(const HeartbeatHistoryEntry& entry);
// At most `limit` entries, newest timestamp first. A flag counts as true only when it
// holds exactly 1.
Result<std::vector<HeartbeatHistoryEntry>> list_heartbeat_history(uint64_t limit);

}  // namespace tarvenix::db
