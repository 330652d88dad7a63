// The calculator's evaluation of a typical expression against a bare parse of one number.
#include <benchmark/benchmark.h>

#include <charconv>
#include <string_view>

#include "tools/builtin/expression.h"

namespace expression_bench {

// The text is evaluated afresh each time and mixes unary minus, a power, nested parentheses, calls
// with two and three arguments, and a remainder.
void BM_EvaluateExpression(benchmark::State& state) {
    for (auto _ : state) {
        auto v = tarvenix::tools::evaluate_expression("-2^2 + max(3, 7, 5) * (10 / 4) - atan2(1, 1) % 0.5");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_EvaluateExpression);

// This value is what 0.1 + 0.2 gives in doubles; it needs all 17 significant digits to read back
// unchanged.
void BM_FormatNumber(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tarvenix::tools::format_number(0.30000000000000004));
}
BENCHMARK(BM_FormatNumber);

void BM_BaselineFromChars(benchmark::State& state) {
    std::string_view text = "0.30000000000000004";
    for (auto _ : state) {
        double v = 0;
        // Reads one number without allocating or consulting the locale.
        std::from_chars(text.data(), text.data() + text.size(), v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_BaselineFromChars);

}  // namespace expression_bench
