// The calls that state files and the clock make through the installed environment, beside the
// bare system calls: what the indirection costs each one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#include "common/os.h"

namespace os_bench {

using namespace tarvenix;

void BM_BareClock(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(std::chrono::system_clock::now());
}
BENCHMARK(BM_BareClock);

void BM_Clock(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(os::current().now());
}
BENCHMARK(BM_Clock);

void BM_BareWrite(benchmark::State& state) {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    char byte = 'x';
    for (auto _ : state) benchmark::DoNotOptimize(::write(fd, &byte, 1));
    ::close(fd);
}
BENCHMARK(BM_BareWrite);

void BM_Write(benchmark::State& state) {
    int fd = os::current().open("/dev/null", O_WRONLY | O_CLOEXEC, 0);
    char byte = 'x';
    for (auto _ : state) benchmark::DoNotOptimize(os::current().write(fd, &byte, 1));
    ::close(fd);
}
BENCHMARK(BM_Write);

}  // namespace os_bench
