/*
 * Pins the JSON format of the scheduler's two files, the jobs with their tasks and the log of
 * runs. Golden files fix the exact bytes, values spelled out in code fix what those bytes mean,
 * and JSON written in the tests covers what the reader lets through and what it refuses. Reading
 * gives either the whole data or an error, while writing gives plain text.
 */
#include "scheduler/scheduler_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "common/fs.h"
#include "scheduler/printers.h"
#include "support/test_data.h"

namespace tarvenix::scheduler {
namespace {

using testing::test_data;

// The text itself is compared, not a second reading of it, so a change in key order, white space
// or escaping shows up here.
TEST(SchedulerFiles, GoldenFilesRoundTripByteForByte) {
    for (const char* name : {"scheduler.json", "empty_scheduler.json"}) {
        std::string text = test_data(std::string("scheduler/") + name);
        auto data = read_scheduler_data(text);
        ASSERT_TRUE(data) << name << ": " << data.error().message();
        EXPECT_EQ(write_scheduler_data(*data), text) << name;
    }
    for (const char* name : {"scheduler_runs.json", "empty_runs.json"}) {
        std::string text = test_data(std::string("scheduler/") + name);
        auto runs = read_run_log(text);
        ASSERT_TRUE(runs) << name << ": " << runs.error().message();
        EXPECT_EQ(write_run_log(*runs), text) << name;
    }
}

// A round trip alone would still pass if two fields were swapped in both the reader and the
// writer; naming the values rules that out.
TEST(SchedulerFiles, GoldenFileReadsAsTheseValues) {
    // The records are filled by position, so their values must follow the order of the struct's
    // fields. UINT64_MAX as a last run shows that times keep all 64 bits, which a double could not
    // hold exactly.
    SchedulerData want{
        .cron_jobs = {{"morning report", "0 8 * * 1-5", "Say \"hi\" \\ then\n\tpause\r\b\f\x01\x1f/ é ✓ 😀", UINT64_MAX,
                       "Alpha"},
                      {"never run", "*/15 * * * *", "", std::nullopt, std::nullopt}},
        .scheduled_tasks = {{"0b6f8a64-3c9e-4d2a-9f1e-5a7b8c9d0e1f", "Remind me", 0, "Beta"},
                            {"7d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "Later", 1735689600, std::nullopt}}};
    EXPECT_EQ(read_scheduler_data(test_data("scheduler/scheduler.json")).value(), want);
    EXPECT_EQ(write_scheduler_data(want), test_data("scheduler/scheduler.json"));

    std::vector<RunLog> runs{{"morning report", 1735689660, true, "Agent triggered successfully"},
                             {"schedule-0b6f8a64-3c9e-4d2a-9f1e-5a7b8c9d0e1f", 0, false,
                              "Failed to trigger agent: status 500 Internal Server Error"}};
    EXPECT_EQ(read_run_log(test_data("scheduler/scheduler_runs.json")).value(), runs);
}

// An absent agent key means "Alpha" and is written back as such; null stays none. Unknown
// keys are skipped; the record's array form is read too.
TEST(SchedulerFiles, AbsentAgentIsAlphaNullIsNone) {
    // The last task is in array form, its elements taken in the order id, instruction, execute_at,
    // agent.
    auto data = read_scheduler_data(
        R"({"extra": {"x": [1]}, "cron_jobs": [{"name": "a", "expression": "*", "instruction": "i", "other": 1},
                                              {"name": "b", "expression": "*", "instruction": "i", "agent": null}],
           "scheduled_tasks": [{"id": "t", "instruction": "i", "execute_at": 5},
                               ["u", "j", 6, null]]})");
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(data->cron_jobs[0].agent, "Alpha");
    EXPECT_EQ(data->cron_jobs[0].last_run, std::nullopt);
    EXPECT_EQ(data->cron_jobs[1].agent, std::nullopt);
    EXPECT_EQ(data->scheduled_tasks[0].agent, "Alpha");
    EXPECT_EQ(data->scheduled_tasks[1], (ScheduledTask{"u", "j", 6, std::nullopt}));

    // Defaults become explicit on writing: job a, read without last_run or agent, now has both
    // keys. So this text does not come back as it was read, unlike the golden files.
    std::string text = write_scheduler_data(*data);
    EXPECT_NE(text.find("\"instruction\": \"i\",\n      \"last_run\": null,\n      \"agent\": \"Alpha\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"last_run\": null,\n      \"agent\": null\n"), std::string::npos) << text;
}

TEST(SchedulerFiles, StrictReaderRefusesTheWholeFile) {
    // The object is left open: job() adds further fields and the closing brace. job("") is thus a
    // complete job, and an error comes from what a case adds around or inside it.
    constexpr std::string_view kJob = R"({"name": "a", "expression": "*", "instruction": "i")";
    auto job = [&](std::string_view more) { return std::string(kJob) + std::string(more) + "}"; };
    auto data = [](const std::string& jobs, std::string_view tasks = "[]") {
        return R"({"cron_jobs": [)" + jobs + R"(], "scheduled_tasks": )" + std::string(tasks) + "}";
    };
    // The value is pasted in as raw JSON, so a case can pass 60.0, 1e3 or a quoted "5".
    auto task = [](std::string_view execute_at) {
        return R"([{"id": "t", "instruction": "i", "execute_at": )" + std::string(execute_at) + "}]";
    };
    struct Case {
        std::string text;
        std::string_view want;  // part of the error
    };
    // A time must be written as a plain integer: 60.0 and 1e3 are refused although their values
    // are whole, and 18446744073709551616 is one more than the largest u64. A byte order mark is
    // not skipped. An empty array counts as the record's array form with no elements, hence a
    // complaint about length and not about type.
    for (const auto& [text, want] : std::initializer_list<Case>{
             {data(job(R"(, "name": "b")")), "duplicate field `name`"},
             {R"({"cron_jobs": [], "cron_jobs": [], "scheduled_tasks": []})", "duplicate field `cron_jobs`"},
             {"\xEF\xBB\xBF" + data(job("")), "expected value at line 1 column 1"},
             {data(job(R"(, "last_run": -1)")), "invalid value: integer `-1`, expected u64"},
             {data(job(R"(, "last_run": 1.5)")), "invalid type: floating point `1.5`, expected u64"},
             {data(job(""), task("60.0")), "invalid type: floating point `60.0`, expected u64"},
             {data(job(""), task("1e3")), "expected u64"},
             {data(job(""), task("18446744073709551616")), "expected u64"},
             {data(job(""), task("\"5\"")), "expected u64"},
             {data(job(R"(, "agent": 7)")), "expected a string"},
             {R"({"cron_jobs": [{"name": 1, "expression": "*", "instruction": "i"}], "scheduled_tasks": []})",
              "expected a string"},
             {R"({"cron_jobs": {}, "scheduled_tasks": []})", "expected a sequence"},
             {R"({"cron_jobs": []})", "missing field `scheduled_tasks`"},
             {data(job("")) + " {}", "trailing characters"},
             {data(job("")) + ",", "trailing characters"},
             {"[]", "invalid length 0"},
             {"", "EOF"},
         }) {
        auto read = read_scheduler_data(text);
        ASSERT_FALSE(read) << text;
        // Only a part of the message is looked for, so most cases leave the reported position
        // open.
        EXPECT_NE(read.error().message().find(want), std::string::npos) << text << "\n" << read.error().message();
    }

    // The run log is a bare array, and one bad record is enough to refuse all of it. Numbers do
    // not stand in for booleans: success must be true or false, not 1.
    for (const auto& [text, want] : std::initializer_list<Case>{
             {R"([{"job_name": "a", "timestamp": 1, "success": true, "output": "", "success": false}])",
              "duplicate field `success`"},
             {R"([{"job_name": "a", "timestamp": -5, "success": true, "output": ""}])", "expected u64"},
             {R"([{"job_name": "a", "timestamp": 0.5, "success": true, "output": ""}])", "expected u64"},
             {R"([{"job_name": "a", "timestamp": 1, "success": 1, "output": ""}])", "expected a boolean"},
             {R"([{"job_name": "a", "timestamp": 1, "success": true}])", "missing field `output`"},
             {R"({"job_name": "a"})", "expected a sequence"},
             {"\xEF\xBB\xBF[]", "expected value"},
             {"[] []", "trailing characters"},
         }) {
        auto read = read_run_log(text);
        ASSERT_FALSE(read) << text;
        EXPECT_NE(read.error().message().find(want), std::string::npos) << text << "\n" << read.error().message();
    }
}

}  // namespace
}  // namespace tarvenix::scheduler
