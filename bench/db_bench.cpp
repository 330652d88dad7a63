// What data-access calls cost through the project's stores, each beside the same statement
// through the bare C interface on a connection kept open, measured in the same run.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "db/custom_tools.h"
#include "db/database.h"
#include "db/llm_providers.h"
#include "db/skills.h"
#include "memory/episode_log.h"
#include "platform/env.h"

namespace db_bench {

using namespace tarvenix;

// A temporary home with the database's tables; HOME points at it while it lives.
struct Home {
    std::filesystem::path root;
    // Both saved values are member initialisers, so they run before the constructor body calls
    // use() and hold the environment as it stood before this home took over. An unset variable
    // leaves its optional empty.
    std::optional<std::string> old_home = platform::env::get("HOME");
    std::optional<std::string> old_profile = platform::env::get("USERPROFILE");
    Home() {
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable string
        // rather than a path's constant text.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarvenix-bench-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        // HOME has to name the new directory before the tables are made, so that the database
        // lands inside it.
        use();
        if (!db::init_database()) std::abort();
    }
    ~Home() {
        std::filesystem::remove_all(root);
        if (old_home) platform::env::set("HOME", *old_home);
        if (old_profile) platform::env::set("USERPROFILE", *old_profile);
    }
    // Kept apart from the constructor so that a home which outlives one benchmark can be made the
    // current one again, as episodes_home() does. Afterwards HOME is the only one of the two
    // variables still set.
    void use() const {
        platform::env::unset("USERPROFILE");
        platform::env::set("HOME", root.string());
    }
};

// Ten custom tools, ten skills (two of them assigned) and ten providers.
struct StoresHome : Home {
    // The base constructor has finished by now, so HOME and the tables are in place for these
    // saves.
    StoresHome() {
        for (int i = 0; i < 10; ++i) {
            (void)db::save_custom_tool(
                {fmt::format("tool{}", i), "Tool", "Does things", R"({"type":"object"})", "/scripts/t.py", "User", 1});
            (void)db::save_skill({fmt::format("s{}", i), "Skill", "Describes", "Content of the skill"});
            (void)db::save_llm_provider(
                {fmt::format("p{}", i), "openai", "http://127.0.0.1:9", "model", 0.7, 0, std::nullopt, 0});
        }
        // These ids must be among the s0 to s9 saved in the loop above.
        std::vector<std::string> ids = {"s1", "s2"};
        (void)db::set_agent_skills("Alpha", ids);
    }
};

// The bare C interface on a connection opened once, set up like the stores' connections.
struct Bare {
    sqlite3* db = nullptr;
    // Opens whatever database_path() gives at this moment, so a home must be current first.
    // Declaring the home before the Bare also closes the connection before the directory is
    // removed.
    Bare() {
        sqlite3_open_v2(db::database_path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        // SQLite keeps the synchronous level per connection, not in the file, so it has to be set
        // after each open.
        sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    }
    // sqlite3_close refuses with SQLITE_BUSY while a statement is still unfinalised, so users of
    // prepare() finalise theirs before this runs.
    ~Bare() { sqlite3_close(db); }
    // The caller owns the statement and must finalise it. A failure to compile ends the process,
    // so a baseline can't go on to time a null statement.
    sqlite3_stmt* prepare(const char* sql) const {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
        return stmt;
    }
};

// Steps `stmt` to its end, touching every column, then resets it.
size_t drain(sqlite3_stmt* stmt) {
    size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            // For a number, asking for the byte count makes SQLite convert the value to text
            // first; a NULL counts as 0.
            bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, c));
        }
    }
    // The reset lets the next iteration bind again, since binding to a statement that is still
    // mid-run is refused. It keeps the old bindings.
    sqlite3_reset(stmt);
    return bytes;
}

void BM_ListCustomToolsPerCall(benchmark::State& state) {
    StoresHome home;
    for (auto _ : state) {
        auto tools = db::list_custom_tools();
        benchmark::DoNotOptimize(tools);
    }
}
BENCHMARK(BM_ListCustomToolsPerCall);

void BM_ListAgentSkillsPerCall(benchmark::State& state) {
    StoresHome home;
    for (auto _ : state) {
        auto skills = db::list_agent_skills("Alpha");
        benchmark::DoNotOptimize(skills);
    }
}
BENCHMARK(BM_ListAgentSkillsPerCall);

// Baseline: the same statement through the bare C interface on a connection opened once.
void BM_BareQueryOnOpenConnection(benchmark::State& state) {
    StoresHome home;
    sqlite3* db = nullptr;
    sqlite3_open_v2(db::database_path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    for (auto _ : state) {
        // Prepared and finalised inside the loop, so this baseline pays for compiling the SQL at
        // every iteration, unlike those that take a statement from Bare once.
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT id, name, description, parameters_json, script_path, created_by, is_enabled "
                           "FROM custom_tools",
                           -1, &stmt, nullptr);
        size_t bytes = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // The first six columns are measured by size, and the seventh, is_enabled, is read as
            // an integer.
            for (int c = 0; c < 6; ++c) bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, c));
            bytes += static_cast<size_t>(sqlite3_column_int(stmt, 6));
        }
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(bytes);
    }
    sqlite3_close(db);
}
BENCHMARK(BM_BareQueryOnOpenConnection);

void BM_GetLlmProviderPerCall(benchmark::State& state) {
    StoresHome home;
    for (auto _ : state) {
        auto provider = db::get_llm_provider("p7");
        benchmark::DoNotOptimize(provider);
    }
}
BENCHMARK(BM_GetLlmProviderPerCall);

void BM_BareGetLlmProvider(benchmark::State& state) {
    StoresHome home;
    Bare bare;
    auto* stmt = bare.prepare(
        "SELECT name, driver, base_url, model, temperature, thinking, max_tokens, is_default FROM llm_providers "
        "WHERE name = ?1");
    for (auto _ : state) {
        // SQLITE_STATIC makes SQLite keep the pointer without copying, which suits a literal that
        // lives as long as the program.
        sqlite3_bind_text(stmt, 1, "p7", -1, SQLITE_STATIC);
        benchmark::DoNotOptimize(drain(stmt));
    }
    sqlite3_finalize(stmt);
}
BENCHMARK(BM_BareGetLlmProvider);

// ---- The episode log ----

constexpr const char* kInsertEpisode =
    "INSERT INTO episodes (id, timestamp, agent_name, session_id, task, outcome) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// The episode log's own query.
constexpr const char* kRecentEpisodes =
    "SELECT id, timestamp, agent_name, session_id, task, outcome FROM episodes "
    "WHERE agent_name = ?1 AND session_id = ?2 ORDER BY timestamp DESC, rowid LIMIT ?3";
// Agents times sessions gives 100 pairs, so each pair holds a hundredth of the rows: 1 of 100, 100
// of 10,000 and 3,000 of 300,000.
constexpr int kAgents = 4;
constexpr int kSessionsPerAgent = 25;

// A home whose episodes table holds `rows` exchanges, one second apart, spread round-robin
// over four agents with 25 sessions each; written in one transaction.
struct EpisodesHome : Home {
    explicit EpisodesHome(int64_t rows) {
        Bare bare;
        // One transaction around the whole fill; without it every INSERT would commit on its own,
        // which is far slower at 300,000 rows.
        sqlite3_exec(bare.db, "BEGIN", nullptr, nullptr, nullptr);
        auto* insert = bare.prepare(kInsertEpisode);
        const std::string task(120, 't'), outcome(400, 'o');
        for (int64_t i = 0; i < rows; ++i) {
            auto id = fmt::format("ep-{:012}", i);
            auto agent = fmt::format("Agent{}", i % kAgents);
            // The agent changes with every row and the session with every fourth. Row 13 gives
            // Agent1 (13 % 4) and session3 (13 / 4 % 25), and so do rows 113, 213 and so on.
            auto session = fmt::format("session{}", (i / kAgents) % kSessionsPerAgent);
            // The id, agent and session strings die at the end of each pass, so SQLite takes
            // copies; task and outcome outlive the loop and are bound without one.
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 2, 1'700'000'000 + i);
            sqlite3_bind_text(insert, 3, agent.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 4, session.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 5, task.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 6, outcome.c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        // Must come before `bare` is closed, because closing a connection rolls back an open
        // transaction.
        sqlite3_exec(bare.db, "COMMIT", nullptr, nullptr, nullptr);
    }
};

// Populated once per size for every benchmark and repetition that asks for it.
const EpisodesHome& episodes_home(int64_t rows) {
    static std::map<int64_t, std::unique_ptr<EpisodesHome>> homes;
    // A size not seen before gets a null entry here, which the next line fills. The homes stay
    // until the program exits, when their destructors remove the directories.
    auto& home = homes[rows];
    if (!home) home = std::make_unique<EpisodesHome>(rows);
    // Needed on every call, not just the first: another size or another benchmark's home may have
    // moved HOME since this one was built.
    home->use();
    return *home;
}

void BM_RecentEpisodes(benchmark::State& state) {
    // Called for its effect on HOME, which must be set before the store is used.
    episodes_home(state.range(0));
    memory::SqliteEpisodeStore store;
    for (auto _ : state) {
        auto recent = store.recent_episodes("Agent1", "session3", 5);
        // Even the smallest log has one row for this pair, row 13, so an empty list means
        // something failed.
        if (!recent || recent->empty()) std::abort();
        benchmark::DoNotOptimize(recent);
    }
}
BENCHMARK(BM_RecentEpisodes)->Arg(100)->Arg(10'000)->Arg(300'000)->Unit(benchmark::kMicrosecond);

// Baseline: the same query through the bare C interface, prepared once.
void BM_BareRecentEpisodes(benchmark::State& state) {
    // Has to run before Bare is constructed, as that opens the database of the current HOME.
    episodes_home(state.range(0));
    Bare bare;
    auto* stmt = bare.prepare(kRecentEpisodes);
    for (auto _ : state) {
        sqlite3_bind_text(stmt, 1, "Agent1", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, "session3", -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 3, 5);
        benchmark::DoNotOptimize(drain(stmt));
    }
    sqlite3_finalize(stmt);
}
BENCHMARK(BM_BareRecentEpisodes)->Arg(100)->Arg(10'000)->Arg(300'000)->Unit(benchmark::kMicrosecond);

void BM_RecordEpisodePerCall(benchmark::State& state) {
    // A fresh home for each call of this function, so the log starts empty and grows only by the
    // rows recorded here.
    Home home;
    memory::SqliteEpisodeStore store;
    for (auto _ : state) {
        auto done = store.record_episode("Alpha", "web_default", "What is 2+2?", "4");
        if (!done) std::abort();
    }
}
BENCHMARK(BM_RecordEpisodePerCall)->Unit(benchmark::kMicrosecond);

// Baseline: one prepared INSERT on an open connection, in the file's own journal mode.
void BM_BareInsertEpisode(benchmark::State& state) {
    Home home;
    Bare bare;
    // No BEGIN surrounds the loop, so each INSERT commits by itself and the commit is part of the
    // measured time.
    auto* stmt = bare.prepare(kInsertEpisode);
    // Restarting at 0 can't repeat an id, because every call of this function has its own empty
    // table.
    int64_t n = 0;
    for (auto _ : state) {
        auto id = fmt::format("bare-{}", n++);
        sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, 1'700'000'000);
        sqlite3_bind_text(stmt, 3, "Alpha", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 4, "web_default", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 5, "What is 2+2?", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 6, "4", -1, SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
}
BENCHMARK(BM_BareInsertEpisode)->Unit(benchmark::kMicrosecond);

}  // namespace db_bench
