// An agent's memory at 10,000 and 50,000 entries of 1536 values: a recall (similarity with
// every entry, the best three copied out), the whole file loaded (with the heap it then
// holds), one store and one save, and the resident memory that turns and stores leave behind.
// Beside them, in the same run, a bare dot-product loop over the same vectors and a bare read
// and a bare write, sync and rename of the same bytes, so the figures compare as ratios across
// machines.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "common/fs.h"
#include "fakes/fake_embedder.h"
#include "memory/local_memory.h"
#include "memory/memory_file.h"

namespace memory_bench {

using namespace tarvenix;

constexpr int kDimensions = 1536;

float next_value(std::uint64_t& state) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<float>(static_cast<double>(state >> 11) * 0x1p-53 * 2 - 1);
}

std::vector<float> random_vector(std::uint64_t& state) {
    std::vector<float> v(kDimensions);
    for (float& x : v) x = next_value(state);
    return v;
}

// A memory file of `n` random vectors in a temporary folder, written once, and the same
// vectors side by side for the bare loop.
struct Fixture {
    std::filesystem::path dir;
    std::filesystem::path file;
    std::filesystem::path bare;  // where the bare write puts the same bytes
    std::size_t bytes = 0;
    std::vector<float> vectors;  // n * kDimensions
    std::vector<float> query;
    std::shared_ptr<testing::FakeEmbedder> embedder = std::make_shared<testing::FakeEmbedder>();
    std::uint64_t state = 7;

    explicit Fixture(int n) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarvenix-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        file = dir / "memory_Alpha.json";
        bare = dir / "bare.json";
        std::vector<memory::MemoryEntry> entries;
        for (int i = 0; i < n; ++i) {
            memory::MemoryEntry e;
            e.id = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i);
            e.content = "The operator prefers short answers in the morning, fact " + std::to_string(i);
            e.embedding = random_vector(state);
            vectors.insert(vectors.end(), e.embedding.begin(), e.embedding.end());
            e.metadata = nlohmann::json::object();
            e.created_at = e.last_updated = 1767225600 + static_cast<std::uint64_t>(i);
            entries.push_back(std::move(e));
        }
        query = random_vector(state);
        embedder->set("query", query);
        std::string text = memory::serialize_memory_entries_pretty(entries);
        bytes = text.size();
        (void)fs::write_file_atomic(file, text);
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // A text the embedder answers with a new random vector: a fact that merges with none.
    std::string new_fact() {
        static int next = 0;
        std::string text = "new fact " + std::to_string(next++);
        embedder->set(text, random_vector(state));
        return text;
    }
};

Fixture& fixture(int n) {
    static std::map<int, std::unique_ptr<Fixture>> made;
    auto& f = made[n];
    if (!f) f = std::make_unique<Fixture>(n);
    return *f;
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond); }

void BM_MemoryRecall(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    auto memory = memory::LocalMemory::open(f.file, f.embedder);
    for (auto _ : state) benchmark::DoNotOptimize(memory->recall("query", 3));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemoryRecall)->Arg(10000)->Unit(benchmark::kMillisecond);

// The floor under any recall: one dot product per entry over the same vectors.
void BM_BareDotProduct(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        float best = -2.0f;
        for (std::size_t at = 0; at < f.vectors.size(); at += kDimensions) {
            float dot = 0.0f;
            for (std::size_t k = 0; k < kDimensions; ++k) dot += f.query[k] * f.vectors[at + k];
            best = std::max(best, dot);
        }
        benchmark::DoNotOptimize(best);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareDotProduct)->Arg(10000)->Unit(benchmark::kMillisecond);

// The C library's heap in use, small and large blocks together.
std::size_t heap_in_use() {
    auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Open with no instance alive and answer the first recall: read, check and parse the whole
// file. Also the heap the open memory holds: the entries, their vectors above all.
void BM_MemoryLoad(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    std::size_t held = 0;
    for (auto _ : state) {
        std::size_t before = heap_in_use();
        auto memory = memory::LocalMemory::open(f.file, f.embedder);
        benchmark::DoNotOptimize(memory->recall("query", 3));
        held = heap_in_use() - before;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes));
    state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
    state.counters["held_MB"] = static_cast<double>(held) / 1e6;
}
BENCHMARK(BM_MemoryLoad)->Apply(sizes);

// One new fact: compared with every entry, appended, and the whole file written.
void BM_MemoryStore(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    auto memory = memory::LocalMemory::open(f.file, f.embedder);
    for (auto _ : state) {
        state.PauseTiming();
        std::string fact = f.new_fact();
        state.ResumeTiming();
        if (!memory->store(fact, nlohmann::json::object())) state.SkipWithError("store failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes));
}
BENCHMARK(BM_MemoryStore)->Apply(sizes);

void BM_MemorySave(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    auto memory = memory::LocalMemory::open(f.file, f.embedder);
    for (auto _ : state) {
        if (!memory->save()) state.SkipWithError("save failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes));
}
BENCHMARK(BM_MemorySave)->Apply(sizes);

// The same bytes read whole, without any JSON work.
void BM_BareFileRead(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(fs::read_file(f.file));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes));
}
BENCHMARK(BM_BareFileRead)->Apply(sizes);

// The same bytes written as a save writes them, without any JSON work: a new file beside the
// old one, synced, renamed over it, and the folder synced.
void BM_BareFileWrite(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    std::string text = fs::read_file(f.file).value_or("");
    auto tmp = f.dir / ".bare.json.tmp";
    for (auto _ : state) {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (std::size_t done = 0; fd >= 0 && done < text.size();) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        bool ok = fd >= 0 && ::fsync(fd) == 0 && ::close(fd) == 0 && ::rename(tmp.c_str(), f.bare.c_str()) == 0;
        int folder = ::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = ok && folder >= 0 && ::fsync(folder) == 0 && ::close(folder) == 0;
        if (!ok) state.SkipWithError("bare write failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BareFileWrite)->Apply(sizes);

// What 20 turns (a recall of three each) and 2 stores leave resident, each on a thread of its
// own as the daemon's turns run; `loaded_MiB`, the open memory itself, is the scale. Run alone
// (--benchmark_filter), as the heap that earlier benchmarks leave behind would hide growth.
void BM_MemoryResidentAfterStores(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::size_t start = resident_bytes();
        auto memory = memory::LocalMemory::open(f.file, f.embedder);
        (void)memory->recall("query", 3);
        std::size_t loaded = resident_bytes();
        std::vector<std::string> facts{f.new_fact(), f.new_fact()};
        for (int turn = 0; turn < 20; ++turn) {
            std::thread([&] { benchmark::DoNotOptimize(memory->recall("query", 3)); }).join();
            if (turn % 10 == 9) {
                std::thread([&] {
                    if (!memory->store(facts[turn / 10], nlohmann::json::object())) state.SkipWithError("store failed");
                }).join();
            }
        }
        std::size_t after = resident_bytes();
        auto mib = [](std::size_t from, std::size_t to) {
            return (static_cast<double>(to) - static_cast<double>(from)) / (1 << 20);
        };
        state.counters["loaded_MiB"] = mib(start, loaded);
        state.counters["growth_MiB"] = mib(loaded, after);  // below 0 when a save gave back more
    }
}
BENCHMARK(BM_MemoryResidentAfterStores)->Apply(sizes)->Iterations(1);

}  // namespace memory_bench
