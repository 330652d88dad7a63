/*
 * Tests of how the heartbeat prompt is put together from an agent's exchanges, reminders,
 * scheduled jobs and instruction file. The fixture seeds the database and the temporary home, then
 * prompt_for() collects the context at a fixed instant and renders it with the loaded
 * instructions. Most expectations are on exact text, blank lines included, so a change in the
 * prompt's wording or spacing has to be made here too. The last test stands outside the fixture,
 * as it needs other time zones and no database.
 */
#include "heartbeat/context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <limits>

#include "common/fs.h"
#include "common/uuid.h"
#include "db/db_fixture.h"
#include "heartbeat/heartbeat_kit.h"

namespace tarvenix::heartbeat {
namespace {

namespace stdfs = std::filesystem;
using testing::at;
using testing::kThursdayMorning;

// 2025-01-02 17:30 at +05:30.
constexpr std::int64_t kThursdayAfternoon = 1735819200;

class HeartbeatContextTest : public db::testing::DbTest {
protected:
    // The jobs are handed over in memory, with an empty run log, so a test does not have to write
    // the scheduler's files.
    std::shared_ptr<scheduler::Scheduler> scheduler_with(scheduler::SchedulerData data) const {
        auto dir = temp_.home() / "data";
        return std::make_shared<scheduler::Scheduler>(dir / "scheduler.json", dir / "scheduler_runs.json",
                                                      std::move(data), std::vector<scheduler::RunLog>{});
    }
    // Inserts the row directly so that the test chooses the timestamp. The session id is made from
    // it, so 1001 gives "s1001" and exchanges at different times fall into different sessions.
    void episode(std::string_view agent, std::int64_t timestamp, std::string_view task, std::string_view outcome) {
        sql("INSERT INTO episodes (id, timestamp, agent_name, session_id, task, outcome) VALUES (?, ?, ?, ?, ?, ?)",
            new_uuid(), timestamp, agent, std::string("s") + std::to_string(timestamp), task, outcome);
    }
    void heartbeat_file(std::string_view agent, std::string_view text) const {
        temp_.write(stdfs::path(".tarvenix") / "persona" / std::string(agent) / "HEARTBEAT.md", text);
    }
    std::string prompt_for(std::string_view agent, const std::shared_ptr<scheduler::Scheduler>& scheduler) const {
        return build_heartbeat_prompt(collect_heartbeat_context(agent, scheduler, at(kThursdayMorning)),
                                      load_heartbeat_instructions(agent));
    }

    // POSIX zone strings count westward, so the minus sign means east of UTC: this is +05:30.
    // Every local time the fixture's tests expect depends on it.
    testing::TimeZone tz_{"IST-5:30"};
};

TEST_F(HeartbeatContextTest, QuietAgentGetsTheExactPrompt) {
    auto want = fs::read_file(stdfs::path(TARVENIX_TEST_DATA) / "heartbeat" / "quiet_prompt.txt").value();
    EXPECT_EQ(prompt_for("Alpha", scheduler_with({})), want);
    // No persona folder and no scheduler at all change nothing.
    EXPECT_EQ(prompt_for("Alpha", nullptr), want);
}

TEST_F(HeartbeatContextTest, ShowsTheAgentsLatestExchangesRemindersTasksAndJobs) {
    // Seven exchanges, of which the prompt is to show the last five, q3 to q7, oldest first.
    // Beta's is newer than all of them, so a limit applied before the filter by agent would cost
    // Alpha one of its five.
    for (int i = 1; i <= 7; ++i) episode("Alpha", 1000 + i, "q" + std::to_string(i), "a" + std::to_string(i));
    episode("Beta", 5000, "not mine", "no");
    ASSERT_TRUE(db::add_reminder("Alpha", "Call the dentist", kThursdayAfternoon));
    // Added second but due an hour before the first, at 16:30 instead of 17:30, so the expected
    // order proves sorting by due time and not by insertion.
    ASSERT_TRUE(db::add_reminder("Alpha", "Earlier", kThursdayAfternoon - 3600));
    ASSERT_TRUE(db::add_reminder("Beta", "Not mine", kThursdayAfternoon));
    scheduler::SchedulerData data;
    // A job without an agent is shown to Alpha as well, while "alpha" in lower case is another
    // agent: names match by exact case.
    data.cron_jobs = {
        {.name = "daily", .expression = "0 9 * * *", .instruction = "x", .agent = "Alpha"},
        {.name = "no agent", .expression = "* * * * *", .instruction = "y", .agent = std::nullopt},
        {.name = "lower", .expression = "* * * * *", .instruction = "z", .agent = "alpha"},
    };
    // The quotes in the instruction appear unescaped in the prompt. Beta's task is ruled out by
    // the unbroken text expected below, where Alpha's task is followed directly by the cron jobs.
    data.scheduled_tasks = {
        {.id = "t1", .instruction = "Say \"hi\"", .execute_at = kThursdayAfternoon, .agent = "Alpha"},
        {.id = "t2", .instruction = "other", .execute_at = 0, .agent = "Beta"},
    };
    heartbeat_file("Alpha", "Look around.");

    auto prompt = prompt_for("Alpha", scheduler_with(data));
    EXPECT_NE(prompt.find("Heartbeat instructions:\nLook around.\n\nConversation summary:\n"
                          "User query: q3\nAgent response: a3\n\n"
                          "User query: q4\nAgent response: a4\n\n"
                          "User query: q5\nAgent response: a5\n\n"
                          "User query: q6\nAgent response: a6\n\n"
                          "User query: q7\nAgent response: a7\n\n"
                          "\n\nPending reminders:\n"),
              std::string::npos)
        << prompt;
    EXPECT_EQ(prompt.find("Not mine"), std::string::npos);
    EXPECT_EQ(prompt.find("not mine"), std::string::npos);
    // Collected without a scheduler: the reminders come from the database alone. The IDs are
    // generated, so only the text before them is compared.
    auto reminders = collect_heartbeat_context("Alpha", nullptr, at(kThursdayMorning)).pending_reminders;
    ASSERT_EQ(reminders.size(), 2u);
    EXPECT_TRUE(reminders[0].starts_with("- [Earlier] due at 2025-01-02 16:30 (ID: ")) << reminders[0];
    EXPECT_TRUE(reminders[1].starts_with("- [Call the dentist] due at 2025-01-02 17:30 (ID: ")) << reminders[1];
    EXPECT_NE(prompt.find("Scheduled tasks & cron jobs:\n"
                          "- Scheduled Task: \"Say \"hi\"\" to run at 2025-01-02 17:30\n"
                          "- Cron Job: \"daily\" scheduled with expression \"0 9 * * *\"\n"
                          "- Cron Job: \"no agent\" scheduled with expression \"* * * * *\"\n\n"
                          "System background status:\n"),
              std::string::npos)
        << prompt;
    EXPECT_EQ(prompt.find("lower"), std::string::npos);
}

TEST_F(HeartbeatContextTest, OneExchangeLeavesThreeEmptyLinesBeforeReminders) {
    episode("Alpha", 1000, "hi", "hello");
    auto context = collect_heartbeat_context("Alpha", nullptr, at(kThursdayMorning));
    // Each exchange ends with a blank line of its own. The prompt adds two more newlines before
    // the next heading, which makes the four in a row expected below.
    EXPECT_EQ(context.conversation_summary, "User query: hi\nAgent response: hello\n\n");
    EXPECT_NE(prompt_for("Alpha", nullptr).find("Agent response: hello\n\n\n\nPending reminders:"), std::string::npos);
}

TEST_F(HeartbeatContextTest, UnreadableSourcesGiveTheirFixedLines) {
    // With the tables gone both queries fail, yet collecting still returns a context: each source
    // replaces its own failure with a line of text.
    sql("DROP TABLE reminders");
    sql("DROP TABLE episodes");
    auto context = collect_heartbeat_context("Alpha", nullptr, at(kThursdayMorning));
    EXPECT_EQ(context.conversation_summary, "No recent conversation history.");
    ASSERT_EQ(context.pending_reminders.size(), 1u);
    EXPECT_TRUE(context.pending_reminders[0].starts_with("Error loading reminders: ")) << context.pending_reminders[0];
    // Longer than the bare prefix, so the cause of the failure must follow it.
    EXPECT_GT(context.pending_reminders[0].size(), std::string_view("Error loading reminders: ").size());
}

TEST_F(HeartbeatContextTest, InstructionsComeFromHeartbeatMdOrTheDefault) {
    EXPECT_EQ(load_heartbeat_instructions("Alpha"), kDefaultHeartbeatInstructions);
    // Pins the default text's length, so any edit that changes its size shows up here.
    EXPECT_EQ(kDefaultHeartbeatInstructions.size(), 274u);

    // An empty file is a valid choice and gives empty instructions; the default is for a file that
    // is absent or cannot be used.
    heartbeat_file("Empty", "");
    EXPECT_EQ(load_heartbeat_instructions("Empty"), "");
    EXPECT_NE(prompt_for("Empty", nullptr).find("Heartbeat instructions:\n\n\nConversation summary:"),
              std::string::npos);

    heartbeat_file("Spaced", "  keep my blanks \n");
    EXPECT_EQ(load_heartbeat_instructions("Spaced"), "  keep my blanks \n");

    // A lone 0xE9 byte is "é" in Latin-1 but not valid UTF-8, so the file is passed over for the
    // default.
    heartbeat_file("Latin1", "caf\xe9");
    EXPECT_EQ(load_heartbeat_instructions("Latin1"), kDefaultHeartbeatInstructions);

    // A folder sits where the file should be: the path exists but cannot be read as text.
    stdfs::create_directories(temp_.home() / "persona" / "Folder" / "HEARTBEAT.md");
    EXPECT_EQ(load_heartbeat_instructions("Folder"), kDefaultHeartbeatInstructions);
}

TEST_F(HeartbeatContextTest, TimesOutsideTheCalendarStillMakeTheirLines) {
    // The largest 64-bit time has no calendar date, so the line shows the raw number instead. The
    // line break in the content is kept as it is.
    auto lines = format_reminder_lines({
        {.id = "abc",
         .agent_name = "Alpha",
         .content = "Call the dentist",
         .due_at = kThursdayAfternoon,
         .status = "pending"},
        {.id = "far",
         .agent_name = "Alpha",
         .content = "two\nlines",
         .due_at = std::numeric_limits<std::int64_t>::max(),
         .status = "pending"},
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"- [Call the dentist] due at 2025-01-02 17:30 (ID: abc)",
                                               "- [two\nlines] due at 9223372036854775807 (ID: far)"}));

    scheduler::SchedulerData data;
    // execute_at is unsigned, so its largest value must print in full and not wrap to -1.
    data.scheduled_tasks = {
        {.id = "t", .instruction = "later", .execute_at = std::numeric_limits<std::uint64_t>::max(), .agent = "Alpha"}};
    auto tasks = collect_heartbeat_context("Alpha", scheduler_with(data), at(kThursdayMorning)).scheduled_tasks;
    EXPECT_EQ(tasks, (std::vector<std::string>{"- Scheduled Task: \"later\" to run at 18446744073709551615"}));
}

TEST(HeartbeatContextClock, OffsetIsTheLocalOneWithSecondsWhenItHasThem) {
    struct Case {
        const char* tz;
        const char* time;
        const char* date;
        const char* offset;
    };
    // All rows show one instant, 03:35:07 UTC. Four hours west it is still the day before,
    // 23:35:07; at 1:02:03 east it is 04:37:10. The last row is only 30 seconds west, so the minus
    // sign must survive although hours and minutes are both zero.
    for (auto [tz, time, date, offset] : std::initializer_list<Case>{
             {"IST-5:30", "09:05:07", "2025-01-02", "+05:30"},
             {"UTC0", "03:35:07", "2025-01-02", "+00:00"},
             {"EDT4", "23:35:07", "2025-01-01", "-04:00"},
             {"LMT-1:02:03", "04:37:10", "2025-01-02", "+01:02:03"},
             {"LMT0:00:30", "03:34:37", "2025-01-02", "-00:00:30"},
         }) {
        // Set before the context is collected, and alive for one pass of the loop, so each row is
        // read under its own zone.
        testing::TimeZone zone(tz);
        tarvenix::testing::TempHome home;  // no database: the sources give their fixed lines
        auto context = collect_heartbeat_context("Alpha", nullptr, at(kThursdayMorning));
        EXPECT_EQ(context.current_time, time) << tz;
        EXPECT_EQ(context.current_date, date) << tz;
        EXPECT_EQ(context.utc_offset, offset) << tz;
    }
}

}  // namespace
}  // namespace tarvenix::heartbeat
