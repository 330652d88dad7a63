// The CPU a chat turn costs the daemon beside what it costs the model server it talks to. A
// started daemon in a fresh home, its provider an OpenAI-compatible fake in a process of its
// own (bench/bare/fake_model_server.cpp), which reads each request and writes each answer as
// JSON: the embedding of 1,536 numbers, the plan, the streamed answer. Each iteration is one
// turn through POST /api/chat to its TaskEnd on the event stream; both processes' user and
// system time are read from /proc before and after, and reported per turn with their ratio.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "chat_turn.h"
#include "config_home.h"
#include "support/daemon_process.h"
#include "support/ws_client.h"

namespace turn_cpu_bench {

using namespace tarvenix;
using namespace std::chrono_literals;

// User plus system time of the whole process, its ended threads included, in milliseconds.
double cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields counted here follow its closing parenthesis.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Rig {
    std::unique_ptr<testing::DaemonProcess> model;
    std::unique_ptr<config_home::Home> home;
    std::unique_ptr<testing::DaemonProcess> daemon;
    chat_turn::ChatTurns chat;
    std::uint16_t port = 0;

    Rig() {
        model = std::make_unique<testing::DaemonProcess>(FAKE_MODEL_SERVER, std::vector<std::string>{});
        if (!model->wait_for_out("\n", 20s)) std::abort();
        std::smatch m;
        std::string line = model->out();
        if (!std::regex_search(line, m, std::regex(R"(port (\d+))"))) std::abort();
        home = std::make_unique<config_home::Home>(
            "llm_provider = \"openai\"\nllm_api_key = \"bench-key\"\nllm_model = \"bench-model\"\n"
            "llm_base_url = \"http://127.0.0.1:" +
            m[1].str() +
            "/v1\"\nstreaming = true\n"
            "search_provider = \"duckduckgo\"\nsearch_api_key = \"\"\nrequire_approval = false\n"
            "gateway_bind_any = false\ngateway_port = 0\n");
        daemon = std::make_unique<testing::DaemonProcess>(TARVENIX_BINARY, std::vector<std::string>{});
        auto listening = daemon->wait_for_port(20s);
        if (!listening) std::abort();
        port = *listening;
        if (!chat.open(port)) std::abort();
        // The stream subscribes after its handshake; a whole turn seen shows it has. A few
        // more fill the caches and pools a long-running daemon has warm.
        while (!turn()) {}
        for (int i = 0; i < 10; ++i) {
            if (!turn()) std::abort();
        }
    }
    ~Rig() {
        daemon->signal(SIGKILL);
        model->signal(SIGKILL);
    }

    bool turn() { return chat.turn(5s); }
};

void BM_TurnCpu_DaemonBesideModel(benchmark::State& state) {
    static Rig rig;
    double daemon_before = cpu_ms(rig.daemon->pid());
    double model_before = cpu_ms(rig.model->pid());
    for (auto _ : state) {
        if (!rig.turn()) {
            state.SkipWithError("turn failed");
            return;
        }
    }
    // The last turn records its episode after its TaskEnd.
    std::this_thread::sleep_for(100ms);
    double turns = static_cast<double>(state.iterations());
    double daemon_ms = (cpu_ms(rig.daemon->pid()) - daemon_before) / turns;
    double model_ms = (cpu_ms(rig.model->pid()) - model_before) / turns;
    state.counters["daemon_cpu_ms_per_turn"] = daemon_ms;
    state.counters["model_cpu_ms_per_turn"] = model_ms;
    state.counters["ratio"] = model_ms > 0 ? daemon_ms / model_ms : 0;
}
// Enough turns that the clock ticks /proc counts in (10 ms) blur the figures by a few percent.
BENCHMARK(BM_TurnCpu_DaemonBesideModel)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace turn_cpu_bench
