// The fallback embedding of a memory-sized text, beside a bare fill of 1536 floats from the
// same generator (no hash, no normalisation).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/embedding.h"

namespace fallback_vector_bench {

const std::string kText =
    "The operator prefers short answers and keeps the build server in the basement; remind them on Fridays.";

void BM_MockEmbedding(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tarvenix::models::mock_embedding(kText));
    state.SetItemsProcessed(state.iterations() * 1536);
}
BENCHMARK(BM_MockEmbedding);

void BM_BareLcgFill(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<float> v(1536);
        uint64_t s = 0x9E3779B97F4A7C15ULL;
        for (float& x : v) {
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            x = static_cast<float>(static_cast<double>(s) * 0x1p-63 - 1.0);
        }
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * 1536);
}
BENCHMARK(BM_BareLcgFill);

}  // namespace fallback_vector_bench
