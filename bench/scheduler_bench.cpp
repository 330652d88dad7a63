// One scheduler tick over 1,000 cron jobs and 1,000 one-time tasks with nothing due, beside a
// bare loop that makes the same decisions over plain copies of the same records.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/own_chat.h"
#include "scheduler/cron.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_loop.h"

namespace scheduler_bench {

using namespace tarvenix;
using namespace tarvenix::scheduler;

constexpr int kRecords = 1000;

// 2024-05-01 12:07:30 UTC, a Wednesday.
constexpr std::uint64_t kNow = 1714565250;

// Jobs that stop at each stage of the decision: the refire guard, the minute, the calendar.
SchedulerData records() {
    static const char* const kExpressions[] = {"* * * * *", "0 9 * * 1-5", "7 12 15 * *", "*/15,7-8 12 1 1,7 *"};
    SchedulerData data;
    for (int i = 0; i < kRecords; ++i) {
        data.cron_jobs.push_back({.name = "job " + std::to_string(i),
                                  .expression = kExpressions[i % 4],
                                  .instruction = "Do the thing number " + std::to_string(i),
                                  .last_run = i % 4 == 0 ? std::optional(kNow - 10) : std::nullopt,
                                  .agent = "Alpha"});
        data.scheduled_tasks.push_back({.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i),
                                        .instruction = "Remind me " + std::to_string(i),
                                        .execute_at = kNow + 3600 + static_cast<std::uint64_t>(i),
                                        .agent = "Alpha"});
    }
    return data;
}

void BM_SchedulerTickNothingDue(benchmark::State& state) {
    // Files that do not exist: the tick looks for them, finds nothing saved, writes nothing.
    auto dir = std::filesystem::temp_directory_path() / "tarvenix-bench-scheduler-missing";
    Scheduler scheduler(dir / "scheduler.json", dir / "scheduler_runs.json", records(), {});
    net::OwnWebPort not_listening;
    for (auto _ : state) run_tick(scheduler, not_listening, kNow);
    if (!scheduler.list_runs().empty()) state.SkipWithError("something fired");
    state.SetItemsProcessed(state.iterations() * 2 * kRecords);
}
BENCHMARK(BM_SchedulerTickNothingDue);

void BM_BareLoopSameRecords(benchmark::State& state) {
    const SchedulerData data = records();
    for (auto _ : state) {
        std::size_t due = 0;
        for (const auto& task : data.scheduled_tasks) due += kNow >= task.execute_at;
        for (const auto& job : data.cron_jobs) {
            if (job.last_run && kNow - *job.last_run < 60) continue;
            due += cron_matches(job.expression, kNow);
        }
        benchmark::DoNotOptimize(due);
    }
    state.SetItemsProcessed(state.iterations() * 2 * kRecords);
}
BENCHMARK(BM_BareLoopSameRecords);

}  // namespace scheduler_bench
