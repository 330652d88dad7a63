// Loading an agent's configuration happens for every chat message, every shell command and,
// for every agent, at each heartbeat tick, and the persona files are read for every message;
// beside them, the bare reads of the same files. The files are left to settle first, as they
// are between messages: a file read just after it changed is read again at the next load.
#include <benchmark/benchmark.h>

#include "common/fs.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/persona.h"
#include "platform/env.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace config_bench {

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
        (void)config::save_agent_config("Alpha", c);
        (void)config::write_default_persona(config::persona_dir());
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }
    ~Home() { std::filesystem::remove_all(root); }
};

// Made once (the wait is long); HOME pointed at it again for each benchmark.
void settled_home() {
    static Home home;
    platform::env::set("HOME", home.root.string());
}

void BM_ReadFileBaseline(benchmark::State& state) {
    settled_home();
    auto path = config::agent_config_path("Alpha");
    for (auto _ : state) benchmark::DoNotOptimize(fs::read_file(path));
}
BENCHMARK(BM_ReadFileBaseline);

void BM_DeserializeToml(benchmark::State& state) {
    settled_home();
    auto text = fs::read_file(config::agent_config_path("Alpha")).value();
    for (auto _ : state) benchmark::DoNotOptimize(config::Config::deserialize_toml(text));
}
BENCHMARK(BM_DeserializeToml);

// Read, parse and decipher one secret (which reads master.key).
void BM_LoadAgentConfig(benchmark::State& state) {
    settled_home();
    for (auto _ : state) benchmark::DoNotOptimize(config::load_agent_config("Alpha"));
}
BENCHMARK(BM_LoadAgentConfig);

void BM_LoadPersona(benchmark::State& state) {
    settled_home();
    auto root = config::persona_dir();
    for (auto _ : state) benchmark::DoNotOptimize(config::load_persona("Alpha", root));
}
BENCHMARK(BM_LoadPersona);

void BM_ReadPersonaFilesBaseline(benchmark::State& state) {
    settled_home();
    auto folder = config::persona_dir() / "Alpha";
    for (auto _ : state) {
        for (auto name : config::PERSONA_FILES) benchmark::DoNotOptimize(fs::read_file(folder / std::string(name)));
    }
}
BENCHMARK(BM_ReadPersonaFilesBaseline);

}  // namespace config_bench
