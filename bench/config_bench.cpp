// Loading an agent's configuration happens for every chat message, every shell command and,
// for every agent, at each heartbeat tick; beside it, the bare read of the same file.
#include <benchmark/benchmark.h>

#include "common/fs.h"
#include "config/config.h"
#include "config/paths.h"
#include "platform/env.h"

#include <cstdlib>
#include <filesystem>

namespace {

using namespace tarvenix;

// A throwaway HOME holding one agent's file with an enciphered key.
struct Home {
    std::filesystem::path root;
    Home() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarvenix-bench-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        platform::env::unset("USERPROFILE");
        platform::env::set("HOME", root.string());
        config::Config c = config::Config::default_config();
        c.llm_api_key = "sk-0123456789abcdef0123456789abcdef";
        (void)config::save_agent_config("Beta", c);
    }
    ~Home() { std::filesystem::remove_all(root); }
};

void BM_ReadFileBaseline(benchmark::State& state) {
    Home home;
    auto path = config::agent_config_path("Beta");
    for (auto _ : state) benchmark::DoNotOptimize(fs::read_file(path));
}
BENCHMARK(BM_ReadFileBaseline);

void BM_DeserializeToml(benchmark::State& state) {
    Home home;
    auto text = fs::read_file(config::agent_config_path("Beta")).value();
    for (auto _ : state) benchmark::DoNotOptimize(config::Config::deserialize_toml(text));
}
BENCHMARK(BM_DeserializeToml);

// Read, parse and decipher one secret (which reads master.key).
void BM_LoadAgentConfig(benchmark::State& state) {
    Home home;
    for (auto _ : state) benchmark::DoNotOptimize(config::load_agent_config("Beta"));
}
BENCHMARK(BM_LoadAgentConfig);

}  // namespace
