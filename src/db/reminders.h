// Reminders for agents: a text with its due time, "pending" until completed. Rows are
// never deleted; completing one only changes its status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvenix::db {

struct Reminder {
    std::string id;  // random version-4 UUID, lower-case
    std::string agent_name;
    std::string content;
    int64_t due_at = 0;  // Unix seconds; past times are accepted
    std::string status;  // "pending" or "completed"

    bool operator==(const Reminder&) const = default;
};

// Stores a new pending reminder; returns its id.
Result<std::string> add_reminder(std::string_view agent_name, std::string_view content, int64_t due_at);
// An unknown or already completed id succeeds and changes nothing.
Status complete_reminder(std::string_view id);
// Pending reminders, earliest due first.
Result<std::vector<Reminder>> list_pending_reminders();
Result<std::vector<Reminder>> list_pending_reminders_for_agent(std::string_view agent_name);

}  // namespace tarvenix::db
