// The dashboard's statistics, which the browser asks for every 5 seconds: one collection over
// 20 agents with 1,000 memories of 1536 values each and 1,000 episodes (memory counts already
// known from an earlier call, as at every poll but the first), beside a bare read of the same
// memory files and the read and count that a first call makes. The collection runs here without its fixed 100 ms between the two
// processor readings and with a probe that is refused at once, so the figure is the work.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "common/fs.h"
#include "config/config.h"
#include "config/paths.h"
#include "db/database.h"
#include "db/sqlite.h"
#include "memory/episode_log.h"
#include "memory/memory_file.h"
#include "platform/env.h"
#include "web/app_state.h"
#include "web/routes/dashboard_stats.h"

namespace dashboard_bench {

using namespace tarvenix;

constexpr int kAgents = 20;
constexpr int kEntries = 1000;
constexpr int kDimensions = 1536;
constexpr int kEpisodesPerAgent = 50;

std::string agent_name(int i) { return "agent" + std::to_string(100 + i); }

int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A throwaway HOME with the agents, their files and the database, made once.
struct Home {
    std::filesystem::path root;
    std::vector<std::filesystem::path> memory_files;

    Home() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarvenix-bench-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        platform::env::unset("USERPROFILE");
        platform::env::set("HOME", root.string());
        (void)db::init_database();
        (void)config::save_config(config::Config::default_config());
        std::uint64_t state = 7;
        memory::SqliteEpisodeStore episodes;
        for (int a = 0; a < kAgents; ++a) {
            std::string name = agent_name(a);
            (void)config::save_agent_config(name, config::Config::default_config());
            std::vector<memory::MemoryEntry> entries;
            for (int i = 0; i < kEntries; ++i) {
                memory::MemoryEntry e;
                e.id = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i);
                e.content = "The operator prefers short answers in the morning, fact " + std::to_string(i);
                e.embedding.resize(kDimensions);
                for (float& v : e.embedding) {
                    state = state * 6364136223846793005u + 1442695040888963407u;
                    v = static_cast<float>(static_cast<double>(state >> 11) * 0x1p-53 * 2 - 1);
                }
                e.metadata = nlohmann::json::object();
                e.created_at = e.last_updated = 1767225600 + static_cast<std::uint64_t>(i);
                entries.push_back(std::move(e));
            }
            memory_files.push_back(memory::memory_file_path(name));
            (void)fs::write_file_atomic(memory_files.back(), memory::serialize_memory_entries_pretty(entries));
            for (int i = 0; i < kEpisodesPerAgent; ++i) {
                (void)episodes.record_episode(name, "session" + std::to_string(i % 5), "What is on today?",
                                              "Two meetings and a dentist appointment at four.");
            }
        }
        // A file read just after it changed is counted again at the next poll; between polls
        // the files have settled.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }
    ~Home() { std::filesystem::remove_all(root); }
};

Home& home() {
    static Home h;
    return h;
}

// One collection as the route makes it, on the home HOME names now, less the fixed wait
// between the two processor readings and with a model probe that is refused at once.
struct Collector {
    std::pair<Sender<agent::AgentMessage>, Receiver<agent::AgentMessage>> inbox =
        bounded_channel<agent::AgentMessage>(agent::kInboxCapacity);
    web::AppState app = web::make_app_state(std::move(inbox.first), BroadcastSender<events::Event>(16),
                                            config::make_shared_config(config::load_config()), nullptr, nullptr);
    web::DashboardSources sources{.local_model_url = "http://127.0.0.1:" + std::to_string(closed_port()),
                                  .cpu_interval = std::chrono::milliseconds(0)};

    web::DashboardStats collect() const { return web::collect_dashboard_stats(app, sources); }
};

void BM_DashboardStats(benchmark::State& state) {
    home();
    Collector c;
    benchmark::DoNotOptimize(c.collect());  // the first poll counts the files
    for (auto _ : state) benchmark::DoNotOptimize(c.collect());
}
BENCHMARK(BM_DashboardStats)->Unit(benchmark::kMillisecond);

// The floor: reading the same memory files whole, nothing else.
void BM_BareReadMemoryFiles(benchmark::State& state) {
    auto& h = home();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& file : h.memory_files) {
            auto text = fs::read_file(file);
            bytes += text->size();
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_BareReadMemoryFiles)->Unit(benchmark::kMillisecond);

// What every call paid before counts were kept per file stamp: each file read and counted.
void BM_CountMemoryFilesUncached(benchmark::State& state) {
    auto& h = home();
    for (auto _ : state) {
        for (const auto& file : h.memory_files) {
            benchmark::DoNotOptimize(web::count_memory_elements(*fs::read_file(file)));
        }
    }
}
BENCHMARK(BM_CountMemoryFilesUncached)->Unit(benchmark::kMillisecond);

// The cost figures read the whole episode log at every poll, and the session counts every
// agent's part of it. Homes of their own with a log of 10,000, 100,000 or 1,000,000 episodes
// (each made once per run, when first asked for), beside the floor: the same rows and columns
// stepped through with the bare C interface, taking only their sizes. Half the log is Alpha's,
// ten episodes a session (50,001 sessions at a million); the other half Beta's, in 20 long
// sessions.
constexpr int kBetaSessions = 20;

struct LargeLog {
    std::filesystem::path root;
    explicit LargeLog(int rows) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarvenix-bench-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        auto old = platform::env::get("HOME");
        platform::env::set("HOME", root.string());
        (void)db::init_database();
        (void)config::save_config(config::Config::default_config());
        const int alpha_sessions = rows / 20;
        (void)db::with_database([&](db::Connection& db) {
            return db.transaction(db::TransactionKind::Immediate, [&](db::Connection& c) -> Status {
                for (int i = 0; i < rows; ++i) {
                    bool alpha = i % 2 == 0;
                    int session = i / 2 % (alpha ? alpha_sessions : kBetaSessions);
                    auto s = c.execute(
                        "INSERT INTO episodes (id, timestamp, agent_name, session_id, task, outcome) "
                        "VALUES (?, ?, ?, ?, ?, ?)",
                        "log-" + std::to_string(i), std::int64_t{1767225600} + i / 4, alpha ? "Alpha" : "Beta",
                        "session" + std::to_string(session), "What is on today, and what can wait?",
                        "Two meetings, a dentist appointment at four, and the report can wait.");
                    if (!s) return s;
                }
                return {};
            });
        });
        if (old) platform::env::set("HOME", *old);
    }
    ~LargeLog() { std::filesystem::remove_all(root); }
};

LargeLog& large_log(int rows) {
    static std::map<int, std::unique_ptr<LargeLog>> logs;  // benchmarks run one at a time
    auto& log = logs[rows];
    if (!log) log = std::make_unique<LargeLog>(rows);
    return *log;
}

// HOME pointed at `root` for one benchmark, then back.
struct HomeAt {
    std::optional<std::string> old = platform::env::get("HOME");
    explicit HomeAt(const std::filesystem::path& root) { platform::env::set("HOME", root.string()); }
    ~HomeAt() {
        if (old) platform::env::set("HOME", *old);
    }
};

void log_sizes(benchmark::internal::Benchmark* b) {
    b->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
}

void BM_DashboardStatsLargeLog(benchmark::State& state) {
    HomeAt at(large_log(static_cast<int>(state.range(0))).root);
    Collector c;
    for (auto _ : state) benchmark::DoNotOptimize(c.collect());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DashboardStatsLargeLog)->Apply(log_sizes);

void BM_BareScanEpisodeLog(benchmark::State& state) {
    auto file = large_log(static_cast<int>(state.range(0))).root / ".tarvenix" / "data" / "tarvenix.db";
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT timestamp, agent_name, task, outcome FROM episodes", -1, &stmt, nullptr);
        std::int64_t sum = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            sum += sqlite3_column_int64(stmt, 0);
            for (int c = 1; c < 4; ++c) {
                (void)sqlite3_column_text(stmt, c);
                sum += sqlite3_column_bytes(stmt, c);
            }
        }
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareScanEpisodeLog)->Apply(log_sizes);

// The sessions route's read, for the agent of many short sessions and for the one of few long ones.
void list_sessions_of(benchmark::State& state, const char* agent) {
    HomeAt at(large_log(static_cast<int>(state.range(0))).root);
    memory::SqliteEpisodeStore store;
    std::size_t sessions = 0;
    for (auto _ : state) {
        auto list = store.list_sessions(agent);
        sessions = list ? list->size() : 0;
        benchmark::DoNotOptimize(list);
    }
    state.counters["sessions"] = static_cast<double>(sessions);
}
void BM_ListSessionsManyShort(benchmark::State& state) { list_sessions_of(state, "Alpha"); }
void BM_ListSessionsFewLong(benchmark::State& state) { list_sessions_of(state, "Beta"); }
BENCHMARK(BM_ListSessionsManyShort)->Apply(log_sizes);
BENCHMARK(BM_ListSessionsFewLong)->Apply(log_sizes);

}  // namespace dashboard_bench
