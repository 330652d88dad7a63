// The JSON reader and writer on the two loads that matter most: an agent's memory file, read
// when its store opens and written after every change, and a small request body, read for
// every API call. Beside each, the same work done by nlohmann-json on the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "web/body.h"

namespace json_bench {

using namespace tarvenix;

struct Entry {
    std::string id;
    std::string content;
    std::vector<float> embedding;
    nlohmann::json metadata;
    std::uint64_t created_at = 0;
    std::uint64_t last_updated = 0;
    // entries() leaves this unset, so the measured text has no score value in it.
    std::optional<float> relevance_score;
};
// Ties each JSON key to a member of Entry. It sits in Entry's own namespace, where
// argument-dependent lookup on Tag<Entry> can find it. A member added to Entry needs a line here
// as well to get a key.
json::Fields<Entry> json_fields(json::Tag<Entry>) {
    return {"MemoryEntry",
            {json::field("id", &Entry::id), json::field("content", &Entry::content),
             json::field("embedding", &Entry::embedding), json::field("metadata", &Entry::metadata),
             json::field("created_at", &Entry::created_at), json::field("last_updated", &Entry::last_updated),
             json::field("relevance_score", &Entry::relevance_score)}};
}

struct Chat {
    std::string message;
    std::string agent;
    std::optional<std::string> session_id;
};
json::Fields<Chat> json_fields(json::Tag<Chat>) {
    return {"ChatRequest",
            {json::field("message", &Chat::message), json::field("agent", &Chat::agent),
             json::field("session_id", &Chat::session_id)}};
}

// 100 entries of 1536 dimensions, about 2.5 MB of pretty text.
const std::vector<Entry>& entries() {
    // Built on the first call and shared by every benchmark here, as is the text made from it.
    static const std::vector<Entry> list = [] {
        std::vector<Entry> out;
        // A fixed seed gives the same vectors in every run, so the text size and the timings stay
        // comparable.
        std::uint64_t state = 42;
        for (int i = 0; i < 100; ++i) {
            Entry e;
            e.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
            e.content = "The operator prefers short answers in the morning, entry " + std::to_string(i);
            for (int k = 0; k < 1536; ++k) {
                state = state * 6364136223846793005u + 1442695040888963407u;
                // Scales the 64-bit state to 0..1 and then to -1..1: a state of 2^63 becomes 0.5
                // and then 0. The multiplication above wraps modulo 2^64, as unsigned arithmetic
                // does.
                e.embedding.push_back(static_cast<float>(static_cast<double>(state) * 0x1p-64 * 2 - 1));
            }
            e.metadata = {{"source", "chat"}, {"tags", {"pref", "time"}}};
            e.created_at = e.last_updated = 1767225600 + i;
            out.push_back(std::move(e));
        }
        return out;
    }();
    return list;
}

const std::string& memory_text() {
    static const std::string text = json::write_pretty(entries());
    return text;
}

// Fills typed Entry objects, whereas the nlohmann benchmark below builds a generic tree from the
// same text.
void BM_ReadMemoryFile(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::read<std::vector<Entry>>(memory_text()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(memory_text().size()));
}
BENCHMARK(BM_ReadMemoryFile)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseMemoryFile(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(memory_text()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(memory_text().size()));
}
BENCHMARK(BM_NlohmannParseMemoryFile)->Unit(benchmark::kMillisecond);

void BM_WriteMemoryFilePretty(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::write_pretty(entries()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(memory_text().size()));
}
BENCHMARK(BM_WriteMemoryFilePretty)->Unit(benchmark::kMillisecond);

// Parsing happens before the loop, so only the dump is timed. The byte rate uses the size of
// memory_text(), not of this dump, so that it divides by the same figure as
// BM_WriteMemoryFilePretty.
void BM_NlohmannDumpMemoryFile(benchmark::State& state) {
    nlohmann::json value = nlohmann::json::parse(memory_text());
    for (auto _ : state) benchmark::DoNotOptimize(value.dump(2));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(memory_text().size()));
}
BENCHMARK(BM_NlohmannDumpMemoryFile)->Unit(benchmark::kMillisecond);

// Carries all three keys of Chat, the optional session_id included.
constexpr std::string_view kChatBody =
    R"({"message":"What is on my calendar today?","agent":"Alpha","session_id":"web_1"})";

// Takes the content type along with the body and yields a Chat; the nlohmann counterpart only
// parses the text and picks out no fields.
void BM_ExtractChatBody(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(web::extract_json_body<Chat>("application/json", kChatBody));
}
BENCHMARK(BM_ExtractChatBody);

void BM_NlohmannParseChatBody(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kChatBody));
}
BENCHMARK(BM_NlohmannParseChatBody);

}  // namespace json_bench
