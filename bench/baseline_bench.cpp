// A bare loop that every benchmark run reports beside the project's own figures,
// so that figures from machines of different speed can be compared as ratios.
#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

static void BM_BaselineSum(benchmark::State& state) {
    std::vector<float> v(static_cast<size_t>(state.range(0)), 1.5f);
    for (auto _ : state) {
        float s = std::accumulate(v.begin(), v.end(), 0.0f);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BaselineSum)->Arg(1536);
