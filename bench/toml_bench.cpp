// Reading a configuration file: a large flat one near the size limit, through the program's
// reader (toml11, then our own values with their places) beside toml11 alone on the same text.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include <toml.hpp>
#include <tsl/ordered_map.h>

#include "config/toml_value.h"

namespace toml_bench {

std::string flat_file(size_t bytes) {
    std::string text;
    for (size_t i = 0; text.size() < bytes; ++i) text += "key_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    return text;
}

const std::string& large() {
    static const std::string text = flat_file(1'000'000);
    return text;
}

void BM_ParseToml_Large(benchmark::State& state) {
    for (auto _ : state) {
        auto value = tarvenix::config::parse_toml(large());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * large().size()));
}
BENCHMARK(BM_ParseToml_Large)->Unit(benchmark::kMillisecond);

void BM_Baseline_Toml11_Large(benchmark::State& state) {
    for (auto _ : state) {
        std::istringstream in{large()};
        auto doc = toml::parse<toml::discard_comments, tsl::ordered_map, std::vector>(in, "config.toml");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * large().size()));
}
BENCHMARK(BM_Baseline_Toml11_Large)->Unit(benchmark::kMillisecond);

}  // namespace toml_bench
