/*
 * Gathers what a heartbeat prompt shows and sets it into a fixed template.
 * collect_heartbeat_context breaks the given time down once, then asks the episode store, the
 * reminders and the scheduler in turn, each through a helper that turns an empty result into a
 * placeholder sentence. build_heartbeat_prompt only joins and formats, so it does no reading of
 * its own. The instructions come from load_heartbeat_instructions, and the caller passes them in
 * beside the context.
 */
#include "heartbeat/context.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/fs.h"
#include "common/utf8.h"
#include "config/paths.h"
#include "memory/episode_log.h"

namespace tarvenix::heartbeat {
namespace {

constexpr std::size_t kSummaryEpisodes = 5;

constexpr std::string_view kNoHistory = "No recent conversation history.";
constexpr std::string_view kNoReminders = "No pending reminders.";
constexpr std::string_view kNoScheduledWork = "No scheduled tasks or cron jobs.";
constexpr std::string_view kSchedulerActive = "Background scheduler loop is active.";
constexpr std::string_view kNoNotifications = "No unread notifications.";

// The nine placeholders are filled by position in build_heartbeat_prompt. Inserted text is not
// parsed as a format, so braces in instructions or reminders stay as written, while a literal
// brace added to this template would have to be doubled.
constexpr std::string_view kPromptTemplate =
    "This is a heartbeat invocation.\n\n"
    "Current time: {}\nCurrent date: {}\nTimezone: {}\n\n"
    "Heartbeat instructions:\n{}\n\n"
    "Conversation summary:\n{}\n\n"
    "Pending reminders:\n{}\n\n"
    "Scheduled tasks & cron jobs:\n{}\n\n"
    "System background status:\n{}\n\n"
    "Notifications & unread status:\n{}\n\n"
    "Determine whether any action is required.\n\n"
    "If no action is needed, respond ONLY with:\nHEARTBEAT_OK\n\n"
    "Otherwise describe the necessary actions to perform so the agent executes them.";

bool local_tm(std::int64_t unix_seconds, std::tm& out) {
    tzset();  // localtime_r alone may keep a TZ read before it changed
    auto t = static_cast<std::time_t>(unix_seconds);
    return localtime_r(&t, &out) != nullptr;
}

// strftime returns 0 when the result does not fit the buffer and leaves the contents unspecified,
// so the length comes from n and such a result becomes an empty string.
std::string format_tm(const std::tm& tm, const char* format) {
    char buffer[64];
    auto n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

// A stored time in local "%Y-%m-%d %H:%M"; one past what the calendar can hold is shown
// as its Unix seconds, so the line is still made.
template <typename Seconds>
std::string local_minutes(Seconds unix_seconds) {
    std::tm tm{};
    // The range test comes before the cast because an unsigned time above the signed maximum would
    // turn negative. 18446744073709551615 would become -1, a moment before 1970; here it is
    // printed as its digits.
    if (std::in_range<std::int64_t>(unix_seconds) && local_tm(static_cast<std::int64_t>(unix_seconds), tm)) {
        return format_tm(tm, "%Y-%m-%d %H:%M");
    }
    return std::to_string(unix_seconds);
}

// The sign is taken off first, since dividing a negative offset would put a minus on the hours and
// on the minutes too. -12600 gives magnitude 12600, 3 hours and 210 % 60 = 30 minutes, so
// "-03:30"; 1172 leaves 32 seconds and gives "+00:19:32".
std::string offset_text(long gmtoff) {
    char sign = gmtoff < 0 ? '-' : '+';
    long magnitude = gmtoff < 0 ? -gmtoff : gmtoff;
    auto text = fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, magnitude / 60 % 60);
    if (magnitude % 60 != 0) text += fmt::format(":{:02}", magnitude % 60);
    return text;
}

// Newlines go between lines only; the template adds the blank line after each list.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// The agent's five latest exchanges of any session, oldest first, so they read as a
// conversation; a failed read is the same as none.
std::string conversation_summary(std::string_view agent) {
    auto read = memory::SqliteEpisodeStore().latest_exchanges(agent, kSummaryEpisodes);
    if (!read || read->empty()) return std::string(kNoHistory);
    std::string summary;
    for (auto it = read->rbegin(); it != read->rend(); ++it) {
        summary += fmt::format("User query: {}\nAgent response: {}\n\n", it->task, it->outcome);
    }
    return summary;
}

std::vector<std::string> reminder_lines(std::string_view agent) {
    auto reminders = db::list_pending_reminders_for_agent(agent);
    // A failed read is shown as an error line, so the model does not take it for an empty list.
    if (!reminders) return {"Error loading reminders: " + reminders.error().message()};
    if (reminders->empty()) return {std::string(kNoReminders)};
    return format_reminder_lines(*reminders);
}

// An entry without an owner counts as the default agent's, so it shows in that agent's heartbeat
// and in no other. An owner that is set but empty is still an owner and does not fall back.
bool belongs_to(const std::optional<std::string>& owner, std::string_view agent) {
    return owner.value_or(std::string(config::kDefaultAgent)) == agent;
}

std::vector<std::string> scheduled_lines(std::string_view agent,
                                         const std::shared_ptr<scheduler::Scheduler>& scheduler) {
    std::vector<std::string> lines;
    if (scheduler) {
        // Only the lines are made under the lock; the times are formatted after it.
        struct Task {
            std::string instruction;
            std::uint64_t execute_at;
        };
        std::vector<Task> tasks;
        std::vector<scheduler::CronJob> jobs;
        // The callback copies out the entries that match and formats nothing. Copies are needed
        // because both vectors are used after read_data has returned, when references into the
        // scheduler's data could no longer be relied on.
        scheduler->read_data([&](const scheduler::SchedulerData& data) {
            for (const auto& task : data.scheduled_tasks) {
                if (belongs_to(task.agent, agent)) tasks.push_back({task.instruction, task.execute_at});
            }
            for (const auto& job : data.cron_jobs) {
                if (belongs_to(job.agent, agent)) jobs.push_back(job);
            }
        });
        for (const auto& task : tasks) {
            lines.push_back(
                fmt::format("- Scheduled Task: \"{}\" to run at {}", task.instruction, local_minutes(task.execute_at)));
        }
        for (const auto& job : jobs) {
            lines.push_back(
                fmt::format("- Cron Job: \"{}\" scheduled with expression \"{}\"", job.name, job.expression));
        }
    }
    // Covers a null scheduler as well as one whose entries all belong to other agents, and keeps
    // the list from being empty.
    if (lines.empty()) lines.emplace_back(kNoScheduledWork);
    return lines;
}

}  // namespace

const std::string_view kDefaultHeartbeatInstructions =
    "# Heartbeat\n\nEvery heartbeat:\n- Check unread emails\n- Check Slack mentions\n- Check upcoming meetings\n"
    "- Check background tasks\n- Check reminders due today\n- Check failed cron jobs\n"
    "- Check important notifications\n\nOnly interrupt the user if something actually needs attention.";

HeartbeatContext collect_heartbeat_context(std::string_view agent,
                                           const std::shared_ptr<scheduler::Scheduler>& scheduler,
                                           std::chrono::system_clock::time_point now) {
    HeartbeatContext context;
    // One reading serves time, date and offset, so they always belong together.
    std::tm snapshot{};
    // floor rounds towards the past, also before 1970: half a second before the epoch becomes -1,
    // where a plain duration_cast would give 0.
    auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    local_tm(seconds, snapshot);
    context.conversation_summary = conversation_summary(agent);
    context.pending_reminders = reminder_lines(agent);
    context.scheduled_tasks = scheduled_lines(agent, scheduler);
    context.system_status = {std::string(kSchedulerActive)};
    context.notifications = {std::string(kNoNotifications)};
    context.current_time = format_tm(snapshot, "%H:%M:%S");
    context.current_date = format_tm(snapshot, "%Y-%m-%d");
    context.utc_offset = offset_text(snapshot.tm_gmtoff);
    return context;
}

std::vector<std::string> format_reminder_lines(const std::vector<db::Reminder>& reminders) {
    std::vector<std::string> lines;
    lines.reserve(reminders.size());
    for (const auto& reminder : reminders) {
        lines.push_back(
            fmt::format("- [{}] due at {} (ID: {})", reminder.content, local_minutes(reminder.due_at), reminder.id));
    }
    return lines;
}

std::string load_heartbeat_instructions(std::string_view agent) {
    auto file = config::persona_dir() / std::filesystem::path(std::string(agent)) / "HEARTBEAT.md";
    std::error_code ec;
    // The error_code overload makes a failed lookup return false rather than throw, so it ends at
    // the default text like a missing file.
    if (std::filesystem::is_regular_file(file, ec)) {
        auto text = fs::read_file(file);
        if (text && utf8::is_valid(*text)) return *std::move(text);
    }
    return std::string(kDefaultHeartbeatInstructions);
}

std::string build_heartbeat_prompt(const HeartbeatContext& context, std::string_view instructions) {
    // The order must match the template's placeholders. Every argument is text, so two swapped
    // ones would still compile and land under the wrong headings.
    return fmt::format(kPromptTemplate, context.current_time, context.current_date, context.utc_offset, instructions,
                       context.conversation_summary, join_lines(context.pending_reminders),
                       join_lines(context.scheduled_tasks), join_lines(context.system_status),
                       join_lines(context.notifications));
}

}  // namespace tarvenix::heartbeat
