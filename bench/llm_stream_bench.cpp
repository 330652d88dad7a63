// Reading a 64 KiB answer streamed as chat-completion events of 8 bytes each, fed in 4 KiB
// pieces as a socket would hand them over: the event-stream reader, the JSON of each event
// and the piece taken from it. Beside it, a bare scan of the same bytes for event ends.
// Then a streamed completion followed by a plain one on one client against the fake server,
// as a turn makes them, beside two bare plain round trips to the same fake: the difference
// is what the stream costs, a new connection included when it leaves none to reuse.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "common/channel.h"
#include "fakes/fake_llm_server.h"
#include "models/completion.h"
#include "models/request_forms.h"
#include "models/stream.h"
#include "net/http_client.h"
#include "net/sse.h"

namespace llm_stream_bench {

using tarvenix::models::ApiStyle;

constexpr size_t kAnswerBytes = 64 * 1024;
constexpr size_t kPieceBytes = 8;
constexpr size_t kReadBytes = 4096;

const std::string& stream_body() {
    static const std::string body = [] {
        std::string out;
        for (size_t i = 0; i < kAnswerBytes / kPieceBytes; ++i) {
            nlohmann::json event = {
                {"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"choices", {{{"index", 0}, {"delta", {{"content", "word " + std::to_string(i % 100)}}}}}}};
            std::string piece = event["choices"][0]["delta"]["content"];
            piece.resize(kPieceBytes, ' ');
            event["choices"][0]["delta"]["content"] = piece;
            out += "data: " + event.dump() + "\n\n";
        }
        out += "data: [DONE]\n\n";
        return out;
    }();
    return body;
}

void BM_StreamedAnswer64KiB(benchmark::State& state) {
    const std::string& body = stream_body();
    for (auto _ : state) {
        tarvenix::net::SseReader reader;
        size_t answer = 0;
        auto on_event = [&](const tarvenix::net::SseEvent& e) {
            if (e.data == "[DONE]") return false;
            auto value = nlohmann::json::parse(e.data, nullptr, false);
            if (value.is_discarded()) return true;
            answer += tarvenix::models::extract_piece(ApiStyle::ChatCompletions, value).size();
            return true;
        };
        for (size_t at = 0; at < body.size(); at += kReadBytes) {
            if (reader.feed(std::string_view(body).substr(at, kReadBytes), on_event) !=
                tarvenix::net::SseReader::Outcome::More) {
                break;
            }
        }
        if (answer != kAnswerBytes) state.SkipWithError("answer lost bytes");
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
    state.counters["stream_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_StreamedAnswer64KiB);

// The event-stream reader alone, without the JSON of each event.
void BM_StreamedAnswer64KiBReaderOnly(benchmark::State& state) {
    const std::string& body = stream_body();
    for (auto _ : state) {
        tarvenix::net::SseReader reader;
        size_t data = 0;
        auto on_event = [&](const tarvenix::net::SseEvent& e) {
            data += e.data.size();
            return true;
        };
        for (size_t at = 0; at < body.size(); at += kReadBytes) {
            reader.feed(std::string_view(body).substr(at, kReadBytes), on_event);
        }
        benchmark::DoNotOptimize(data);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_StreamedAnswer64KiBReaderOnly);

void BM_BareEventScan(benchmark::State& state) {
    const std::string& body = stream_body();
    for (auto _ : state) {
        size_t events = 0;
        const char* p = body.data();
        const char* end = p + body.size();
        while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
            if (p + 1 < end && p[1] == '\n') ++events;
            ++p;
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_BareEventScan);

// One fake and one client for every run; the fake keeps a connection for any number of
// requests, so that only the client decides whether one is reused.
struct Rig {
    tarvenix::testing::FakeLlmServer server{size_t{1} << 30};
    tarvenix::net::HttpClient client;  // after the server: see fake_llm_server.h
    tarvenix::models::ResolvedProvider provider;

    Rig() {
        server.set_answer("The answer is 4.");
        server.set_stream({"The answer ", "is 4."});
        provider = {tarvenix::models::ProviderKind::OpenAI,
                    "bench-key",
                    server.chat_base(),
                    "bench-model",
                    std::nullopt,
                    false};
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

// New connections per iteration, from the fake's count of them.
void count_connections(benchmark::State& state, size_t before) {
    state.counters["connections"] = benchmark::Counter(
        static_cast<double>(rig().server.http().connection_count() - before), benchmark::Counter::kAvgIterations);
}

void BM_StreamThenPlainCompletion(benchmark::State& state) {
    Rig& r = rig();
    size_t before = r.server.http().connection_count();
    for (auto _ : state) {
        auto [tx, rx] = tarvenix::bounded_channel<std::string>(16);
        auto streamed = tarvenix::models::complete_stream_with(r.client, r.provider, "answer", std::move(tx));
        std::string text;
        while (auto piece = rx.recv()) text += *piece;
        auto plain = tarvenix::models::complete_with(r.client, r.provider, "plan");
        if (!streamed || text != "The answer is 4." || !plain || *plain != "The answer is 4.") {
            state.SkipWithError("no answer");
        }
        benchmark::DoNotOptimize(plain);
    }
    count_connections(state, before);
}
BENCHMARK(BM_StreamThenPlainCompletion)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same fake, two plain completions: the floor for two requests on a reused connection.
void BM_TwoPlainCompletions(benchmark::State& state) {
    Rig& r = rig();
    size_t before = r.server.http().connection_count();
    for (auto _ : state) {
        auto first = tarvenix::models::complete_with(r.client, r.provider, "plan");
        auto second = tarvenix::models::complete_with(r.client, r.provider, "answer");
        if (!first || !second) state.SkipWithError("no answer");
        benchmark::DoNotOptimize(second);
    }
    count_connections(state, before);
}
BENCHMARK(BM_TwoPlainCompletions)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace llm_stream_bench
