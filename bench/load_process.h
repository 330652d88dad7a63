// The web benchmarks' load, sent from a process of its own (bench/bare/http_load.cpp), so that
// the client shares no process, allocator or cores' bookkeeping with the servers it measures.
#pragma once

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

namespace load_process {

struct Load {
    double seconds = 0;   // from the start of the load to its last answer
    long long bytes = 0;  // body bytes read
};

// `connections` keep-alive connections to 127.0.0.1:`port`, `requests` GETs of `path` each;
// none when the client could not run or an answer failed.
std::optional<Load> run(int port, const std::string& path, int connections, int requests);

// Each iteration is one load of state.range(0) connections with `requests` GETs each; the
// time reported is the load's wall time per request (use with UseManualTime).
void measure(benchmark::State& state, int port, const std::string& path, int requests);

}  // namespace load_process
