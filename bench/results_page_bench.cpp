// The snippet extraction of a results page against a bare scan that only finds the markers.
#include <benchmark/benchmark.h>

#include <string>

#include "tools/builtin/results_page.h"

namespace results_page_bench {

// About the size of a real results page: 30 results with links, markup and entities.
std::string make_page() {
    std::string page = "<html><head><title>q</title></head><body><table>";
    for (int i = 0; i < 30; ++i) {
        page += "<tr><td class='result-link'><a href=\"https://example.com/" + std::to_string(i) +
                "\">Result</a></td></tr><tr><td class='result-snippet'>Some <b>bold</b> text &amp; more "
                "text about &quot;tea&quot; and coffee&#x27;s history, with a longer tail of words.</td></tr>";
    }
    return page + "</table></body></html>";
}

void BM_ParseResultsPage(benchmark::State& state) {
    std::string page = make_page();
    for (auto _ : state) benchmark::DoNotOptimize(tarvenix::tools::parse_results_page(page, "q"));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_ParseResultsPage);

void BM_BaselineFindMarkers(benchmark::State& state) {
    std::string page = make_page();
    for (auto _ : state) {
        size_t n = 0;
        for (size_t at = page.find("<td class='result-snippet'>"); at != std::string::npos;
             at = page.find("<td class='result-snippet'>", at + 1)) {
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_BaselineFindMarkers);

}  // namespace results_page_bench
