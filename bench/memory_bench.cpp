// An agent's memory at 10,000 entries of 1536 values: a recall (similarity with every entry,
// the best three copied out), and the whole file loaded (with the heap it then holds) and
// saved. Beside them, in the same run, a bare dot-product loop over the same vectors and a
// bare read and write of the same bytes, so the figures compare as ratios across machines.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "common/fs.h"
#include "fakes/fake_embedder.h"
#include "memory/local_memory.h"
#include "memory/memory_file.h"

namespace memory_bench {

using namespace tarvenix;

constexpr int kEntries = 10000;
constexpr int kDimensions = 1536;

float next_value(std::uint64_t& state) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<float>(static_cast<double>(state >> 11) * 0x1p-53 * 2 - 1);
}

// A memory file of kEntries random vectors in a temporary folder, written once.
struct Fixture {
    std::filesystem::path dir;
    std::filesystem::path file;
    std::vector<memory::MemoryEntry> entries;
    std::string text;
    std::vector<float> query;
    std::shared_ptr<testing::FakeEmbedder> embedder = std::make_shared<testing::FakeEmbedder>();

    Fixture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarvenix-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        file = dir / "memory_Alpha.json";
        std::uint64_t state = 7;
        for (int i = 0; i < kEntries; ++i) {
            memory::MemoryEntry e;
            e.id = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i);
            e.content = "The operator prefers short answers in the morning, fact " + std::to_string(i);
            e.embedding.resize(kDimensions);
            for (float& v : e.embedding) v = next_value(state);
            e.metadata = nlohmann::json::object();
            e.created_at = e.last_updated = 1767225600 + static_cast<std::uint64_t>(i);
            entries.push_back(std::move(e));
        }
        for (int k = 0; k < kDimensions; ++k) query.push_back(next_value(state));
        embedder->set("query", query);
        text = memory::serialize_memory_entries_pretty(entries);
        (void)fs::write_file_atomic(file, text);
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_MemoryRecall(benchmark::State& state) {
    auto& f = fixture();
    auto memory = memory::LocalMemory::open(f.file, f.embedder);
    for (auto _ : state) benchmark::DoNotOptimize(memory->recall("query", 3));
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_MemoryRecall)->Unit(benchmark::kMillisecond);

// The floor under any recall: one dot product per entry over the same vectors.
void BM_BareDotProduct(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        float best = -2.0f;
        for (const auto& e : f.entries) {
            float dot = 0.0f;
            for (std::size_t k = 0; k < e.embedding.size(); ++k) dot += f.query[k] * e.embedding[k];
            best = std::max(best, dot);
        }
        benchmark::DoNotOptimize(best);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_BareDotProduct)->Unit(benchmark::kMillisecond);

// The C library's heap in use, small and large blocks together.
std::size_t heap_in_use() {
    auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Open with no instance alive: read, check and parse the whole file. Also the heap the open
// memory holds: the entries, their vectors above all.
void BM_MemoryLoad(benchmark::State& state) {
    auto& f = fixture();
    std::size_t held = 0;
    for (auto _ : state) {
        std::size_t before = heap_in_use();
        auto memory = memory::LocalMemory::open(f.file, f.embedder);
        held = heap_in_use() - before;
        benchmark::DoNotOptimize(memory.get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.text.size()));
    state.counters["file_MB"] = static_cast<double>(f.text.size()) / 1e6;
    state.counters["held_MB"] = static_cast<double>(held) / 1e6;
}
BENCHMARK(BM_MemoryLoad)->Unit(benchmark::kMillisecond);

void BM_MemorySave(benchmark::State& state) {
    auto& f = fixture();
    auto memory = memory::LocalMemory::open(f.file, f.embedder);
    for (auto _ : state) benchmark::DoNotOptimize(memory->save());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.text.size()));
}
BENCHMARK(BM_MemorySave)->Unit(benchmark::kMillisecond);

// The same bytes read whole, and written atomically, without any JSON work.
void BM_BareFileRead(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(fs::read_file(f.file));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.text.size()));
}
BENCHMARK(BM_BareFileRead)->Unit(benchmark::kMillisecond);

void BM_BareFileWrite(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(fs::write_file_atomic(f.file, f.text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.text.size()));
}
BENCHMARK(BM_BareFileWrite)->Unit(benchmark::kMillisecond);

}  // namespace memory_bench
