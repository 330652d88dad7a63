/*
 * Exercises the tools with which agents add, update, remove and list cron jobs and read past runs,
 * over a real Scheduler in a temporary home. A tool is built from a source, a function it calls to
 * get the scheduler, and the fixture's source counts those calls. Tests put jobs straight into the
 * scheduler's memory, run a tool, and compare its answer with the job list and, where saving
 * matters, with scheduler.json. The last test takes the tools from a filled registry instead,
 * first without a scheduler and then with one.
 */
#include "tools/builtin/cron_tools.h"

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "config/config.h"
#include "config/shared_config.h"
#include "scheduler/printers.h"
#include "scheduler/scheduler.h"
#include "support/temp_home.h"
#include "support/test_env.h"
#include "tools/builtin_set.h"
#include "tools/tool_registry.h"
#include "tools/builtin/trigger_tools.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
using scheduler::CronJob;
using scheduler::RunLog;
using scheduler::Scheduler;
namespace stdfs = std::filesystem;

// A scheduler of the test's own over <home>/data, handed to the tools in place of the
// daemon's; `asked` counts how often a tool reached for it.
class CronToolsTest : public testing::TempHomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::create_dirs(data_dir()));
        // Loaded from a new, empty directory, so a test starts with no jobs, no runs and no
        // scheduler.json.
        scheduler_ = Scheduler::load();
    }
    stdfs::path data_dir() const { return temp_.home() / "data"; }
    SchedulerSource source() {
        // The function captures the fixture by pointer, so a tool made from it must not outlive
        // the test. Every call hands out the same scheduler, which is why a tool's changes can be
        // read back through scheduler_.
        return [this]() -> Result<std::shared_ptr<Scheduler>> {
            ++asked_;
            return scheduler_;
        };
    }
    // What scheduler.json holds now.
    std::vector<CronJob> saved_jobs() const {
        // Reads the file instead of asking the scheduler, so a change that stayed in memory would
        // show as a difference. This path begins above home(), hence the .tarvenix that data_dir()
        // does not spell out.
        return scheduler::read_scheduler_data(temp_.read(".tarvenix/data/scheduler.json")).value().cron_jobs;
    }

    std::shared_ptr<Scheduler> scheduler_;
    int asked_ = 0;
};

TEST_F(CronToolsTest, SchemasAreTheOnesTheModelReads) {
    struct Case {
        std::shared_ptr<Tool> tool;
        std::string_view schema;
    };
    // Add and update require the same three texts, so an update gives the whole job anew and
    // cannot change one field alone. The list and runs tools take no arguments, and their schemas
    // have no "required" key at all.
    const Case cases[] = {
        {std::make_shared<CronAddTool>(source()),
         R"({"properties":{"expression":{"description":"Standard 5-field cron expression (e.g. '*/5 * * * *').","type":"string"},"instruction":{"description":"The prompt instruction to execute on trigger.","type":"string"},"name":{"description":"Unique name for the cron job.","type":"string"}},"required":["name","expression","instruction"],"type":"object"})"},
        {std::make_shared<CronUpdateTool>(source()),
         R"({"properties":{"expression":{"description":"New cron expression.","type":"string"},"instruction":{"description":"New prompt instruction.","type":"string"},"name":{"description":"Name of the cron job to update.","type":"string"}},"required":["name","expression","instruction"],"type":"object"})"},
        {std::make_shared<CronRemoveTool>(source()),
         R"({"properties":{"name":{"description":"Name of the job to remove.","type":"string"}},"required":["name"],"type":"object"})"},
        {std::make_shared<CronListTool>(source()), R"({"properties":{},"type":"object"})"},
        {std::make_shared<CronRunsTool>(source()), R"({"properties":{},"type":"object"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.tool->parameters().dump(), c.schema) << c.tool->name();
}

// An existing job of the name goes, the new one ends the list with no last run and the caller
// as its agent, and both files are saved.
TEST_F(CronToolsTest, AddAndUpdateReplaceTheJobByNameForTheCaller) {
    // The seeded jobs have a last run and other agents than the callers below, so the test can see
    // that both fields are replaced and not carried over.
    scheduler_->with_data([](scheduler::SchedulerData& d) {
        d.cron_jobs = {{"backup", "0 1 * * *", "old", 1700000000, "Gamma"}, {"other", "* * * * *", "keep", 5, "Alpha"}};
    });
    struct Case {
        std::shared_ptr<Tool> tool;
        Json input;
        std::string answer;
        CronJob last;
    };
    // The rows run in turn on one scheduler. The list starts as backup, other; adding backup makes
    // it other, backup; updating other makes it backup, other; then fresh and odd are appended.
    // Beta takes over a job that was Gamma's, so the owner is not checked. Expressions such as
    // "every day" and "x" are stored as given, without a check of their form. A caller that is no
    // text, here 42, counts as no caller.
    const Case cases[] = {
        {std::make_shared<CronAddTool>(source()),
         {{"name", "backup"}, {"expression", "*/5 * * * *"}, {"instruction", "Back up"}, {"_agent_context", "Beta"}},
         "Cron job 'backup' added with expression '*/5 * * * *' for agent 'Beta'",
         {"backup", "*/5 * * * *", "Back up", std::nullopt, "Beta"}},
        {std::make_shared<CronUpdateTool>(source()),
         {{"name", "other"}, {"expression", "every day"}, {"instruction", "New"}, {"_agent_context", "Gamma"}},
         "Cron job 'other' updated for agent 'Gamma'.",
         {"other", "every day", "New", std::nullopt, "Gamma"}},
        // A name no job has is added; without a caller the job is Alpha's.
        {std::make_shared<CronUpdateTool>(source()),
         {{"name", "fresh"}, {"expression", "1 2 3 4 5"}, {"instruction", "Go"}},
         "Cron job 'fresh' updated for agent 'Alpha'.",
         {"fresh", "1 2 3 4 5", "Go", std::nullopt, "Alpha"}},
        {std::make_shared<CronAddTool>(source()),
         {{"name", "odd"}, {"expression", "x"}, {"instruction", "y"}, {"_agent_context", 42}},
         "Cron job 'odd' added with expression 'x' for agent 'Alpha'",
         {"odd", "x", "y", std::nullopt, "Alpha"}},
    };
    for (const auto& c : cases) {
        auto answer = c.tool->execute(c.input);
        ASSERT_TRUE(answer) << c.input.dump() << ": " << answer.error().message();
        EXPECT_EQ(*answer, c.answer);
        auto jobs = scheduler_->list_jobs();
        ASSERT_FALSE(jobs.empty());
        EXPECT_EQ(jobs.back(), c.last);
        // The last entry alone would not show an old job of the same name left further up the
        // list.
        EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [&](const CronJob& j) { return j.name == c.last.name; }), 1);
        // Compared after each call, so every single change has to reach the file, not just the
        // final state.
        EXPECT_EQ(saved_jobs(), jobs);
    }
    // Two seeded jobs were replaced and two new names were added.
    EXPECT_EQ(scheduler_->list_jobs().size(), 4u);
}

// Argument faults end the call before the scheduler is consulted, and change nothing.
TEST_F(CronToolsTest, ArgumentFaultsComeFirstAndChangeNothing) {
    struct Case {
        std::shared_ptr<Tool> tool;
        Json input;
        std::string error;
    };
    // A value of the wrong type, a null, or an input that is no object counts as a missing
    // argument, and the first one missing is reported. The caller's name is checked as well: a
    // text with path characters or only a blank is an error, unlike the number 42 in the test
    // above, which falls back to Alpha.
    const Case cases[] = {
        {std::make_shared<CronAddTool>(source()), Json::object(), "Missing 'name' argument"},
        {std::make_shared<CronAddTool>(source()),
         {{"name", "a"}, {"expression", 5}, {"instruction", "i"}},
         "Missing 'expression' argument"},
        {std::make_shared<CronAddTool>(source()),
         {{"name", "a"}, {"expression", "*"}},
         "Missing 'instruction' argument"},
        {std::make_shared<CronUpdateTool>(source()), Json("name"), "Missing 'name' argument"},
        {std::make_shared<CronRemoveTool>(source()), {{"name", nullptr}}, "Missing 'name' argument"},
        // The job's agent names the chat run it starts: one plain name only.
        {std::make_shared<CronAddTool>(source()),
         {{"name", "a"}, {"expression", "*"}, {"instruction", "i"}, {"_agent_context", "../Beta"}},
         "Invalid characters in agent name"},
        {std::make_shared<CronUpdateTool>(source()),
         {{"name", "a"}, {"expression", "*"}, {"instruction", "i"}, {"_agent_context", " "}},
         "Agent name cannot be empty"},
    };
    for (const auto& c : cases) {
        auto answer = c.tool->execute(c.input);
        ASSERT_FALSE(answer) << c.input.dump();
        EXPECT_EQ(answer.error().message(), c.error) << c.input.dump();
    }
    // Zero calls show that the faults are found before the source is used, so the same messages
    // would come in a process without a scheduler.
    EXPECT_EQ(asked_, 0);
    EXPECT_TRUE(scheduler_->list_jobs().empty());
    EXPECT_FALSE(stdfs::exists(data_dir() / "scheduler.json"));
}

TEST_F(CronToolsTest, RemoveTakesEveryJobOfTheExactNameAndSavesOnlyThen) {
    // Two jobs share the exact name under different agents, and a third differs only in case. They
    // are put in directly because the add tool would replace the first "backup" with the second.
    // This changes memory only, so scheduler.json does not exist yet.
    scheduler_->with_data([](scheduler::SchedulerData& d) {
        d.cron_jobs = {{"backup", "*", "1", std::nullopt, "Alpha"},
                       {"Backup", "*", "2", std::nullopt, "Alpha"},
                       {"backup", "*", "3", std::nullopt, "Beta"}};
    });
    CronRemoveTool remove(source());

    // A name that matches no job is an ordinary answer, not an error. The upper-case form matches
    // neither spelling in the list.
    auto missing = remove.execute({{"name", "BACKUP"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "Cron job 'BACKUP' not found.");
    EXPECT_FALSE(stdfs::exists(data_dir() / "scheduler.json"));  // nothing removed, nothing written

    // Gamma owns none of these jobs, yet both go: removal looks at the name and not at the agent.
    auto removed = remove.execute({{"name", "backup"}, {"_agent_context", "Gamma"}});
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, "Cron job 'backup' removed.");
    const std::vector<CronJob> left{{"Backup", "*", "2", std::nullopt, "Alpha"}};
    EXPECT_EQ(scheduler_->list_jobs(), left);
    EXPECT_EQ(saved_jobs(), left);
}

TEST_F(CronToolsTest, ListShowsEveryAgentsJobsOneLineEach) {
    CronListTool list(source());
    // The tool does not look at its input, so a text or a number serves as well as an object.
    for (const Json& input : {Json::object(), Json("ignored"), Json(7)}) {
        auto none = list.execute(input);
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, "No cron jobs registered.");
    }
    scheduler_->with_data([](scheduler::SchedulerData& d) {
        // An instruction is printed as it stands, so the line of job b holds one more bar than the
        // line of job a. The last run and the agent are not shown.
        d.cron_jobs = {{"a", "*/5 * * * *", "Check mail", 1700000000, "Beta"},
                       {"b", "0 9 * * 1", "Weekly | report", std::nullopt, "Alpha"}};
    });
    auto lines = list.execute({{"_agent_context", "Gamma"}});
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines,
              "- Job: a | Expr: */5 * * * * | Task: Check mail\n- Job: b | Expr: 0 9 * * 1 | Task: Weekly | report\n");
}

TEST_F(CronToolsTest, RunsAreNumberedOldestFirst) {
    CronRunsTool runs(source());
    auto none = runs.execute(Json::object());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "No historical runs logged.");

    scheduler_->record_run("backup", true, "done");
    scheduler_->record_run("schedule-1234", false, "connection refused");
    auto two = runs.execute(Json("anything"));
    ASSERT_TRUE(two);
    EXPECT_EQ(*two,
              "1. [SUCCESS] Job: backup | Output: done\n2. [FAILED] Job: schedule-1234 | Output: connection refused\n");

    for (int i = 3; i <= 120; ++i) scheduler_->record_run("job" + std::to_string(i), true, "ok");
    auto full = runs.execute(Json::object());
    ASSERT_TRUE(full);
    EXPECT_EQ(std::count(full->begin(), full->end(), '\n'), 100);
    EXPECT_TRUE(full->starts_with("1. [SUCCESS] Job: job21 | Output: ok\n")) << full->substr(0, 80);
    EXPECT_TRUE(full->ends_with("100. [SUCCESS] Job: job120 | Output: ok\n"));
}

// A save that cannot write is the tool's error; the change stays in memory for the loop.
TEST_F(CronToolsTest, AFailedSaveIsTheErrorAndTheJobStaysInMemory) {
    testing::TestEnv env;
    // The fault stays on for the rest of the test, so both the add and the remove below meet it
    // when they save.
    env.fail(testing::Call::Write, ENOSPC, 1, testing::kEvery);
    const std::string full = "No space left on device (os error 28)";
    CronAddTool add(source());
    auto answer = add.execute({{"name", "a"}, {"expression", "*"}, {"instruction", "i"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), full);
    // The job was added before the save failed. Calling add again with the same name would replace
    // this job and not make a second one.
    EXPECT_EQ(scheduler_->list_jobs().size(), 1u);

    auto removed = CronRemoveTool(source()).execute({{"name", "a"}});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), full);
    EXPECT_TRUE(scheduler_->list_jobs().empty());
    // The failed saves do not leave an empty or partly written scheduler.json behind either.
    EXPECT_FALSE(stdfs::exists(data_dir() / "scheduler.json"));
}

// The scheduling tools of a filled registry work on the scheduler they were built over; without
// one (no daemon in this process) each refuses and writes nothing.
TEST_F(CronToolsTest, BuiltInSchedulingToolsUseTheSchedulerTheyAreGivenOrRefuse) {
    // The arguments are valid for each tool, so in the first half only the absent scheduler can be
    // the reason for a refusal. The add call has to stay first, since its input is used again
    // below through calls[0].
    const std::pair<std::string_view, Json> calls[] = {
        {builtin::kCronAdd.name, {{"name", "a"}, {"expression", "*"}, {"instruction", "i"}}},
        {builtin::kCronUpdate.name, {{"name", "a"}, {"expression", "*"}, {"instruction", "i"}}},
        {builtin::kCronRemove.name, {{"name", "a"}}},
        {builtin::kCronList.name, Json::object()},
        {builtin::kCronRuns.name, Json::object()},
        {builtin::kCronRun.name, {{"name", "a"}}},
        {builtin::kSchedule.name, {{"instruction", "i"}, {"delay_seconds", 5}}},
    };
    auto config = config::make_shared_config(config::Config::default_config());
    ToolRegistry without;
    register_builtin_tools(without, {.config = config});
    for (const auto& [name, input] : calls) {
        auto answer = without.get(name)->execute(input);
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error().message(), "Scheduler not initialized") << name;
    }
    EXPECT_FALSE(stdfs::exists(data_dir() / "scheduler.json"));

    ToolRegistry with;
    // The registry's tools get the fixture's own scheduler, so a job added through the registry
    // shows up in scheduler_ and in its file.
    register_builtin_tools(with, {.config = config, .scheduler = scheduler_});
    ASSERT_TRUE(with.get(builtin::kCronAdd.name)->execute(calls[0].second));
    auto jobs = scheduler_->list_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].name, "a");
    EXPECT_EQ(saved_jobs(), jobs);
}

}  // namespace
}  // namespace tarvenix::tools
