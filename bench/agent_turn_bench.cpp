// One whole agent turn against the fake language-model server, which answers at once: the
// planning request, one step of a calculator-like tool, the streamed final answer, its events,
// the database reads of the history and the system text, and the episode it records. Beside it, the two bare HTTP round trips to the
// same fake that any turn makes, so the ratio shows what the host adds to the network.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/turn.h"
#include "config/config.h"
#include "config/shared_config.h"
#include "db/database.h"
#include "events/event_bus.h"
#include "fakes/fake_llm_server.h"
#include "fakes/fake_tool.h"
#include "main/sources.h"
#include "memory/episode_log.h"
#include "models/universal_provider.h"
#include "net/http_client.h"
#include "platform/env.h"
#include "tools/tool_registry.h"

namespace agent_turn_bench {

using namespace tarvenix;

const std::string kPlan =
    R"([{"description":"Add the numbers","tool_to_use":"calculator","tool_input":{"expression":"2 + 2"},)"
    R"("expected_outcome":"4"}])";

// A home of its own for the run: the turn reads the database of the home it finds.
struct Home {
    std::filesystem::path root;
    std::optional<std::string> old_home = platform::env::get("HOME");
    std::optional<std::string> old_profile = platform::env::get("USERPROFILE");
    Home() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvenix-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        platform::env::unset("USERPROFILE");
        platform::env::set("HOME", root.string());
        if (!db::init_database()) std::abort();
    }
    ~Home() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        if (old_home) platform::env::set("HOME", *old_home);
        if (old_profile) platform::env::set("USERPROFILE", *old_profile);
    }
};

struct Rig {
    Home home;
    testing::FakeLlmServer server;
    std::shared_ptr<models::UniversalProvider> llm;
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();

    Rig() {
        server.http().keep_last_requests(2);
        server.set_answer(kPlan);
        server.set_stream({"The answer ", "is 4."});
        config::Config config = config::Config::default_config();
        config.llm_provider = "openai";
        config.llm_api_key = "bench-key";
        config.llm_model = "bench-model";
        config.llm_base_url = server.chat_base();
        llm = std::make_shared<models::UniversalProvider>(config::make_shared_config(config),
                                                          main::database_provider_records());
        registry->register_tool(testing::FakeTool::answering("calculator", "4",
                                                             {{"type", "object"},
                                                              {"required", {"expression"}},
                                                              {"properties", {{"expression", {{"type", "string"}}}}}}));
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

class Ignore final : public events::EventCallback {
public:
    Status on_event(const events::Event&) override { return {}; }
};

agent::Agent bench_agent(Rig& r) {
    auto bus = std::make_shared<events::EventBus>();
    bus->push_callback(std::make_unique<Ignore>());
    agent::Agent a = agent::Agent("Alpha", r.llm, r.registry)
                         .with_event_bus(bus)
                         .with_episodes(std::make_shared<memory::SqliteEpisodeStore>())
                         .with_knowledge(main::database_knowledge());
    a.require_approval = false;
    return a;
}

Result<std::string> one_turn(agent::Agent& a) {
    return agent::process_message(a, agent::AgentMessage("User", "Alpha", "What is 2 + 2?"));
}

void BM_AgentTurn(benchmark::State& state) {
    agent::Agent a = bench_agent(rig());
    for (auto _ : state) {
        auto answer = one_turn(a);
        if (!answer || *answer != "The answer is 4.") state.SkipWithError("the turn did not answer");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_AgentTurn)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The turn's two requests without the turn: the very bodies a turn posts (its plan request
// and its streamed answer request, taken from one turn first), with the same client kind to the
// same fake, so that the fake's own reading of them is on both sides.
void BM_TwoBareRoundTrips(benchmark::State& state) {
    Rig& r = rig();
    {
        agent::Agent a = bench_agent(r);
        if (!one_turn(a)) state.SkipWithError("the sample turn did not answer");
    }
    auto sent = r.server.requests();
    if (sent.size() < 2) {
        state.SkipWithError("the sample turn sent no requests");
        return;
    }
    const std::string plain = sent[sent.size() - 2].body;
    const std::string streamed = sent.back().body;
    net::HttpClient client;
    const std::string url = r.server.chat_base() + "/chat/completions";
    for (auto _ : state) {
        auto first = client.send(net::Request::post_json(url, plain).header("Authorization", "Bearer bench-key"));
        auto second = client.send(net::Request::post_json(url, streamed).header("Authorization", "Bearer bench-key"));
        if (!first || !second || first->status != 200 || second->status != 200) state.SkipWithError("no answer");
        benchmark::DoNotOptimize(second);
    }
}
BENCHMARK(BM_TwoBareRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace agent_turn_bench
