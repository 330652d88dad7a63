// The daemon as an operator starts it: from the start of the process in a fresh home (and in
// one an earlier start made) to its listening line, and the memory it holds once idle, beside
// a bare cpp-httplib server started the same way. Then one chat turn through POST /api/chat to its TaskEnd on the event stream,
// to read beside BM_AgentTurn (the same turn called in-process).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "chat_turn.h"
#include "config_home.h"
#include "fakes/fake_llm_server.h"
#include "memory/memory_file.h"
#include "platform/env.h"
#include "support/daemon_process.h"
#include "support/ws_client.h"

namespace daemon_bench {

using namespace tarvenix;
using namespace std::chrono_literals;

using config_home::Home;

std::string config_text(const std::string& llm_base, bool approvals) {
    return "llm_provider = \"openai\"\nllm_api_key = \"bench-key\"\nllm_model = \"bench-model\"\nllm_base_url = \"" +
           llm_base + "\"\nstreaming = true\nsearch_provider = \"duckduckgo\"\nsearch_api_key = \"\"\n" +
           "require_approval = " + (approvals ? "true" : "false") + "\ngateway_bind_any = false\ngateway_port = 0\n";
}

double rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
    }
    return 0;
}

// One start to its listening line, stopped at once; false when no line came.
bool start_once(const std::string& binary) {
    testing::DaemonProcess process(binary, {});
    bool listened = process.wait_for_port(20s).has_value();
    process.signal(SIGKILL);
    (void)process.wait_exit();
    return listened;
}

// Alpha's memory file with `n` entries of 1536 random values, written piece by piece.
void write_memory_file(std::size_t n) {
    std::vector<memory::MemoryEntry> entries(n);
    std::uint64_t random = 7;
    for (std::size_t i = 0; i < n; ++i) {
        auto& e = entries[i];
        e.id = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i);
        e.content = "The operator prefers short answers in the morning, fact " + std::to_string(i);
        e.embedding.resize(1536);
        for (float& v : e.embedding) {
            random = random * 6364136223846793005u + 1442695040888963407u;
            v = static_cast<float>(static_cast<double>(random >> 11) * 0x1p-53 * 2 - 1);
        }
        e.metadata = nlohmann::json::object();
    }
    auto same = [](const memory::MemoryEntry& e) -> const memory::MemoryEntry& { return e; };
    memory::PrettyPieces pieces(entries, same);
    (void)fs::write_file_atomic(
        memory::memory_file_path("Alpha"), [&] { return pieces.next(); }, 0600);
}

// Start to listening line; RSS once the process has settled. A cold start is in a fresh home
// and waits on the disk (the persona files are synced), which a shared machine makes jumpy:
// the median goes beside the mean. A warm start is in a home an earlier start made, here with
// `memories` entries in Alpha's memory file.
void start_and_measure(benchmark::State& state, const std::string& binary, bool warm = false,
                       std::size_t memories = 0) {
    double rss_total = 0;
    std::vector<double> starts_ms;
    std::unique_ptr<Home> home;
    if (warm) {
        home = std::make_unique<Home>(config_text("http://127.0.0.1:9/v1", true));
        if (!start_once(binary)) state.SkipWithError("no listening line");
        if (memories > 0) write_memory_file(memories);
    }
    for (auto _ : state) {
        if (!warm) {
            home.reset();
            home = std::make_unique<Home>(config_text("http://127.0.0.1:9/v1", true));
        }
        auto begin = std::chrono::steady_clock::now();
        testing::DaemonProcess process(binary, {});
        if (!process.wait_for_port(20s)) {
            state.SkipWithError("no listening line");
            break;
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(took.count());
        starts_ms.push_back(took.count() * 1000);
        std::this_thread::sleep_for(200ms);
        rss_total += rss_kib(process.pid());
        process.signal(SIGKILL);
        (void)process.wait_exit();
    }
    state.counters["idle_rss_MiB"] = benchmark::Counter(rss_total / 1024.0, benchmark::Counter::kAvgIterations);
    if (!starts_ms.empty()) {
        std::sort(starts_ms.begin(), starts_ms.end());
        state.counters["median_ms"] = starts_ms[starts_ms.size() / 2];
        state.counters["min_ms"] = starts_ms.front();
    }
}

void BM_DaemonColdStart(benchmark::State& state) { start_and_measure(state, TARVENIX_BINARY); }
BENCHMARK(BM_DaemonColdStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DaemonWarmStart(benchmark::State& state) { start_and_measure(state, TARVENIX_BINARY, true); }
BENCHMARK(BM_DaemonWarmStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The same with 50,000 memories, which the daemon reads after it listens: as fast as with none.
void BM_DaemonWarmStartWith50kMemories(benchmark::State& state) {
    start_and_measure(state, TARVENIX_BINARY, true, 50000);
}
BENCHMARK(BM_DaemonWarmStartWith50kMemories)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BareHttplibStart(benchmark::State& state) { start_and_measure(state, BARE_HTTP_SERVER); }
BENCHMARK(BM_BareHttplibStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One daemon for the chat benchmark, its event stream subscribed.
struct ChatRig {
    testing::FakeLlmServer llm;
    std::unique_ptr<Home> home;
    std::unique_ptr<testing::DaemonProcess> daemon;
    chat_turn::ChatTurns chat;
    std::uint16_t port = 0;

    ChatRig() {
        llm.set_answer(
            R"([{"description":"Add the numbers","tool_to_use":"calculator","tool_input":{"expression":"2 + 2"}}])");
        llm.set_stream({"The answer ", "is 4."});
        home = std::make_unique<Home>(config_text(llm.chat_base(), false));
        daemon = std::make_unique<testing::DaemonProcess>();
        auto listening = daemon->wait_for_port(20s);
        if (!listening) std::abort();
        port = *listening;
        if (!chat.open(port)) std::abort();
        // The stream subscribes after its handshake; a whole turn seen shows it has.
        while (!turn()) {}
    }
    ~ChatRig() { daemon->signal(SIGKILL); }

    bool turn() { return chat.turn(2s); }
};

void BM_ChatTurnThroughTheRoute(benchmark::State& state) {
    static ChatRig rig;
    for (auto _ : state) {
        if (!rig.turn()) {
            state.SkipWithError("turn failed");
            break;
        }
    }
}
BENCHMARK(BM_ChatTurnThroughTheRoute)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace daemon_bench
