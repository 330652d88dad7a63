// What a heartbeat run shows the agent's model: a snapshot of the agent's situation, its
// standing instructions from HEARTBEAT.md, and the prompt made of both. Nothing here fails or
// writes: a source that cannot be read gives its fixed line instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/reminders.h"
#include "scheduler/scheduler.h"

namespace tarvenix::heartbeat {

// Used where the agent's HEARTBEAT.md is missing, a folder, unreadable or not UTF-8.
extern const std::string_view kDefaultHeartbeatInstructions;

// Fields in the order the prompt shows them; no list is ever empty.
struct HeartbeatContext {
    std::string current_time;  // local "%H:%M:%S"
    std::string current_date;  // local "%Y-%m-%d"
    std::string utc_offset;    // "+05:30", "-04:00", "+00:00" (":SS" when the offset has seconds)
    std::string conversation_summary;
    std::vector<std::string> pending_reminders;
    std::vector<std::string> scheduled_tasks;
    std::vector<std::string> system_status;
    std::vector<std::string> notifications;
};

// The agent's situation at `now`, local time of the C library (TZ respected) whatever the
// heartbeat's timezone setting; tasks and jobs come from `scheduler` (may be null: none).
HeartbeatContext collect_heartbeat_context(
    std::string_view agent, const std::shared_ptr<scheduler::Scheduler>& scheduler,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "- [content] due at YYYY-MM-DD HH:MM (ID: id)" per reminder, due time in local time.
std::vector<std::string> format_reminder_lines(const std::vector<db::Reminder>& reminders);

// The whole text of persona/<agent>/HEARTBEAT.md, or kDefaultHeartbeatInstructions.
std::string load_heartbeat_instructions(std::string_view agent);

std::string build_heartbeat_prompt(const HeartbeatContext& context, std::string_view instructions);

}  // namespace tarvenix::heartbeat
