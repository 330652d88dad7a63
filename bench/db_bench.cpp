// What a data-access call costs with its own connection (open, prepare, read, close), beside
// the same query on a connection kept open, measured in the same run.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "db/custom_tools.h"
#include "db/database.h"
#include "db/skills.h"
#include "platform/env.h"

namespace {

using namespace tarvenix;

// A home with ten custom tools and ten skills, two of them assigned.
struct Home {
    std::filesystem::path root;
    std::optional<std::string> old_home = platform::env::get("HOME");
    std::optional<std::string> old_profile = platform::env::get("USERPROFILE");
    Home() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarvenix-bench-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        platform::env::unset("USERPROFILE");
        platform::env::set("HOME", root.string());
        (void)db::init_database();
        for (int i = 0; i < 10; ++i) {
            (void)db::save_custom_tool({fmt::format("tool{}", i), "Tool", "Does things", R"({"type":"object"})",
                                        "/scripts/t.py", "User", 1});
            (void)db::save_skill({fmt::format("s{}", i), "Skill", "Describes", "Content of the skill"});
        }
        std::vector<std::string> ids = {"s1", "s2"};
        (void)db::set_agent_skills("Alpha", ids);
    }
    ~Home() {
        std::filesystem::remove_all(root);
        if (old_home) platform::env::set("HOME", *old_home);
        if (old_profile) platform::env::set("USERPROFILE", *old_profile);
    }
};

void BM_ListCustomToolsPerCall(benchmark::State& state) {
    Home home;
    for (auto _ : state) {
        auto tools = db::list_custom_tools();
        benchmark::DoNotOptimize(tools);
    }
}
BENCHMARK(BM_ListCustomToolsPerCall);

void BM_ListAgentSkillsPerCall(benchmark::State& state) {
    Home home;
    for (auto _ : state) {
        auto skills = db::list_agent_skills("Alpha");
        benchmark::DoNotOptimize(skills);
    }
}
BENCHMARK(BM_ListAgentSkillsPerCall);

// Baseline: the same statement through the bare C interface on a connection opened once.
void BM_BareQueryOnOpenConnection(benchmark::State& state) {
    Home home;
    sqlite3* db = nullptr;
    sqlite3_open_v2(db::database_path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT id, name, description, parameters_json, script_path, created_by, is_enabled "
                           "FROM custom_tools",
                           -1, &stmt, nullptr);
        size_t bytes = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int c = 0; c < 6; ++c) bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, c));
            bytes += static_cast<size_t>(sqlite3_column_int(stmt, 6));
        }
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(bytes);
    }
    sqlite3_close(db);
}
BENCHMARK(BM_BareQueryOnOpenConnection);

}  // namespace
