// What a burst costs the daemon at its peak, sampled from /proc while it lasts: threads,
// descriptors and resident memory, beside the same daemon idle before the burst (and, for
// chat messages, settled after it). Two bursts: 400 chat messages posted at once against a
// slow model (the fake streams each answer in pieces, a few answers at a time, as a local
// model server does), and one turn whose 128 pieces of 128 KiB go out as events to 20 event
// streams that never read, beside 20 that do.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config_home.h"
#include "fakes/fake_llm_server.h"
#include "platform/env.h"
#include "support/daemon_process.h"
#include "support/ws_client.h"

namespace burst_bench {

using namespace tarvenix;
using namespace std::chrono_literals;

using config_home::Home;

std::string config_text(const std::string& llm_base) {
    return "llm_provider = \"openai\"\nllm_api_key = \"bench-key\"\nllm_model = \"bench-model\"\nllm_base_url = \"" +
           llm_base + "\"\nstreaming = true\nsearch_provider = \"duckduckgo\"\nsearch_api_key = \"\"\n" +
           "require_approval = false\ngateway_bind_any = false\ngateway_port = 0\n";
}

struct Figures {
    double threads = 0, descriptors = 0, rss_mib = 0;
};

Figures sample(pid_t pid) {
    Figures f;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) f.rss_mib = std::stod(line.substr(6)) / 1024.0;
        if (line.starts_with("Threads:")) f.threads = std::stod(line.substr(8));
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++f.descriptors;
    }
    return f;
}

// The highest of each figure while it runs.
class PeakSampler {
public:
    explicit PeakSampler(pid_t pid)
        : thread_([this, pid] {
              while (!stop_) {
                  Figures f = sample(pid);
                  peak_.threads = std::max(peak_.threads, f.threads);
                  peak_.descriptors = std::max(peak_.descriptors, f.descriptors);
                  peak_.rss_mib = std::max(peak_.rss_mib, f.rss_mib);
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    Figures stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }
    ~PeakSampler() { stop(); }

private:
    std::atomic<bool> stop_{false};
    Figures peak_;
    std::thread thread_;
};

void report(benchmark::State& state, std::string_view name, const Figures& f) {
    state.counters[std::string(name) + "_threads"] = f.threads;
    state.counters[std::string(name) + "_fds"] = f.descriptors;
    state.counters[std::string(name) + "_rss_MiB"] = f.rss_mib;
}

bool post(std::uint16_t port, const std::string& message, const std::string& session) {
    testing::RawConnection c(port);
    std::string body = R"({"message":")" + message + R"(","agent":"Alpha","session_id":")" + session + "\"}";
    c.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    auto answer = c.read_response(30s);
    return answer && answer->status == 200;
}

// Reads frames until `want` turns have ended (TaskEnd or Error) or the time runs out.
bool wait_for_turns(testing::WsClient& events, int want, std::chrono::seconds limit) {
    int ended = 0;
    auto until = std::chrono::steady_clock::now() + limit;
    while (ended < want && std::chrono::steady_clock::now() < until) {
        auto frame = events.read_frame(30s);
        if (!frame) return false;
        if (frame->payload.starts_with(R"({"TaskEnd")") || frame->payload.starts_with(R"({"Error")")) ++ended;
    }
    return ended == want;
}

void BM_ChatBurstAgainstASlowModel(benchmark::State& state) {
    constexpr int kMessages = 400;
    testing::FakeLlmServer llm;
    llm.http().keep_last_requests(16);
    llm.set_answer("[]");  // no plan steps: the turn goes straight to its streamed answer
    llm.set_stream({"The ", "answer ", "comes ", "slowly."}, testing::StreamEnd::Done, 50ms);
    Home home(config_text(llm.chat_base()));
    testing::DaemonProcess daemon;
    auto port = daemon.wait_for_port(20s);
    if (!port) return state.SkipWithError("no listening line");
    testing::WsClient events(*port, "/api/events/ws");
    if (!events.read_handshake(10s)) return state.SkipWithError("no event stream");
    // One turn first: the stream has subscribed, and the daemon has done its first-use work.
    if (!post(*port, "warm up", "warm") || !wait_for_turns(events, 1, 30s)) return state.SkipWithError("no first turn");
    std::this_thread::sleep_for(6s);  // the pool's threads from the first turn end
    Figures idle = sample(daemon.pid());

    for (auto _ : state) {
        PeakSampler peak(daemon.pid());
        auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kMessages; ++i) {
            if (!post(*port, "message " + std::to_string(i), "burst" + std::to_string(i))) {
                return state.SkipWithError("a post failed");
            }
        }
        if (!wait_for_turns(events, kMessages, 300s)) return state.SkipWithError("not every turn ended");
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(took.count());
        report(state, "peak", peak.stop());
    }
    std::this_thread::sleep_for(8s);  // idle pool threads end after 5 s
    report(state, "idle", idle);
    report(state, "settled", sample(daemon.pid()));
    daemon.signal(SIGKILL);
}
BENCHMARK(BM_ChatBurstAgainstASlowModel)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// Arg 0: the streams never read; 1: each is read by a thread of its own.
void BM_LargeEventsToTwentyStreams(benchmark::State& state) {
    constexpr int kStreams = 20;
    constexpr int kPieces = 128;
    const bool reading = state.range(0) == 1;
    testing::FakeLlmServer llm;
    llm.set_answer("[]");
    llm.set_stream(std::vector<std::string>(kPieces, std::string(128 * 1024, 'x')));
    Home home(config_text(llm.chat_base()));
    testing::DaemonProcess daemon;
    auto port = daemon.wait_for_port(20s);
    if (!port) return state.SkipWithError("no listening line");
    testing::WsClient observer(*port, "/api/events/ws");
    if (!observer.read_handshake(10s)) return state.SkipWithError("no event stream");
    std::vector<std::unique_ptr<testing::WsClient>> streams;
    for (int i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<testing::WsClient>(*port, "/api/events/ws"));
        if (!streams.back()->read_handshake(10s)) return state.SkipWithError("no event stream");
    }
    std::vector<std::jthread> readers;  // declared after the streams: they go first
    if (reading) {
        for (auto& s : streams) {
            readers.emplace_back([ws = s.get()](std::stop_token stop) {
                while (!stop.stop_requested()) (void)ws->read_frame(200ms);
            });
        }
    }
    std::this_thread::sleep_for(1s);  // every stream has subscribed
    Figures idle = sample(daemon.pid());

    for (auto _ : state) {
        PeakSampler peak(daemon.pid());
        auto begin = std::chrono::steady_clock::now();
        if (!post(*port, "answer at length", "large")) return state.SkipWithError("the post failed");
        if (!wait_for_turns(observer, 1, 120s)) return state.SkipWithError("the turn did not end");
        std::this_thread::sleep_for(1s);  // what the streams still hold once the turn is over
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(took.count());
        report(state, "peak", peak.stop());
    }
    report(state, "idle", idle);
    report(state, "after", sample(daemon.pid()));
    readers.clear();
    daemon.signal(SIGKILL);
}
BENCHMARK(BM_LargeEventsToTwentyStreams)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace burst_bench
