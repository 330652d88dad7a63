// One heartbeat run of one agent: take its lock file, wait out the jitter, ask its model once
// whether anything needs doing, hand an answer other than "HEARTBEAT_OK" to the agent through
// the program's own /api/chat, and record the run in heartbeat_history. Also the forced run
// of POST /api/heartbeat/run. Everything a run waits on or reads the time from is in
// HeartbeatOptions, so tests can replace it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/os.h"
#include "config/config.h"
#include "db/heartbeat_history.h"
#include "models/llm_provider.h"
#include "models/universal_provider.h"
#include "scheduler/scheduler.h"

namespace tarvenix::net {
class OwnWebPort;
}

namespace tarvenix::heartbeat {

inline constexpr std::string_view kLogTarget = "tarvenix::heartbeat";

struct HeartbeatOptions {
    // The system clock: Unix seconds of runs and ticks, the local time of the prompt, the
    // age of lock files.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return os::current().now(); };
    // The monotonic clock a run's duration is measured on.
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
    // The scheduler's period and the jitter wait.
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) { os::current().sleep(d); };
    // Seconds to wait before a run, below the bound it is given (see heartbeat_jitter).
    std::function<std::uint64_t(std::uint64_t)> jitter;
    // Starts a task that nobody waits for: the scheduler's loop and its runs. Default: the
    // blocking pool.
    std::function<void(std::function<void()>)> spawn;
    // The model of a run, given a copy of the agent's configuration. Default: a
    // UniversalProvider over that copy and `provider_records`.
    std::function<std::shared_ptr<models::LlmProvider>(const config::Config&)> provider;
    // The stored LLM providers the default provider chooses from; none: the Config alone.
    std::shared_ptr<const models::ProviderRecords> provider_records;
    // Where an alert is posted: this process's web server; null: none listens.
    const net::OwnWebPort* own_web_port = nullptr;

    std::chrono::milliseconds tick_period{std::chrono::seconds(10)};
    // A model call still running after this is abandoned and the run fails.
    std::chrono::milliseconds model_limit{std::chrono::seconds(60)};
    std::chrono::milliseconds alert_timeout{std::chrono::seconds(15)};
};

// A map by agent name behind its own mutex, held for one lookup or one update.
template <typename V>
class AgentValues {
public:
    // 0 when the agent has none.
    V get(std::string_view agent) const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(agent);
        return it == values_.end() ? V{} : it->second;
    }
    bool contains(std::string_view agent) const {
        std::lock_guard lock(mutex_);
        return values_.find(agent) != values_.end();
    }
    void set(std::string_view agent, V value) {
        std::lock_guard lock(mutex_);
        values_.insert_or_assign(std::string(agent), value);
    }
    // Adds one, from 0 when absent.
    void increment(std::string_view agent) {
        std::lock_guard lock(mutex_);
        auto [it, _] = values_.try_emplace(std::string(agent), V{});
        ++it->second;
    }

private:
    mutable std::mutex mutex_;  // guards values_
    std::map<std::string, V, std::less<>> values_;
};

// What the runs tell the scheduler, kept in memory only. Never locked together.
struct RunMemory {
    AgentValues<std::int64_t> last_runs;        // start of each agent's latest completed run, Unix seconds
    AgentValues<std::uint32_t> failure_counts;  // consecutive failed model calls
};

// One run for `agent`. Fails only when the agent's lock file is fresh or cannot be made
// ("Heartbeat skipped for agent {}: lock held.") or the name is not one plain path component
// (config::is_plain_component); every other run, whether its model answered or not, gives its
// entry.
Result<db::HeartbeatHistoryEntry> run_heartbeat(std::string_view agent,
                                                const std::shared_ptr<scheduler::Scheduler>& scheduler,
                                                RunMemory& memory, const HeartbeatOptions& options = {});

// The forced run: the same run at once, on a scheduler freshly loaded from the home's files
// and memory of its own, with no due test. For POST /api/heartbeat/run: the name must pass
// config::validate_agent_name unchanged.
Result<db::HeartbeatHistoryEntry> run_heartbeat_now(std::string_view agent, const HeartbeatOptions& options = {});

// A delay from 0 to bound - 1 seconds: one step of Knuth's 64-bit linear congruential
// generator seeded with the system clock's nanoseconds; 0 for a bound of 0.
std::uint64_t heartbeat_jitter(std::uint64_t bound);
// The same step from a given seed.
std::uint64_t heartbeat_jitter(std::uint64_t bound, std::uint64_t clock_nanoseconds);

// The entry's JSON form: one compact object, every key in field order, flags as
// true/false, absent values as null.
std::string heartbeat_entry_json(const db::HeartbeatHistoryEntry& entry);

}  // namespace tarvenix::heartbeat
