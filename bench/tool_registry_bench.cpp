// Looking up a registered tool, beside a bare hash map lookup of the same shared handle.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "db/custom_tools.h"
#include "tools/builtin_names.h"
#include "tools/tool_registry.h"

namespace {

using namespace tarvenix;

class Named final : public tools::Tool {
public:
    explicit Named(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }
    std::string_view description() const override { return ""; }
    nlohmann::json parameters() const override { return nlohmann::json::object(); }
    bool requires_approval() const override { return false; }
    Result<std::string> execute(nlohmann::json) const override { return std::string(); }

private:
    std::string name_;
};

void BM_RegistryGetRegistered(benchmark::State& state) {
    tools::ToolRegistry registry([] { return Result<std::vector<db::CustomTool>>(); });
    for (const auto& t : tools::builtin::kAll) registry.register_tool(std::make_shared<Named>(t.name));
    for (auto _ : state) {
        auto tool = registry.get("run_agent_script");
        benchmark::DoNotOptimize(tool);
    }
}
BENCHMARK(BM_RegistryGetRegistered)->ThreadRange(1, 4);

void BM_BareMapFind(benchmark::State& state) {
    std::unordered_map<std::string, std::shared_ptr<tools::Tool>> map;
    for (const auto& t : tools::builtin::kAll) map.emplace(std::string(t.name), std::make_shared<Named>(t.name));
    std::string key = "run_agent_script";
    for (auto _ : state) {
        std::shared_ptr<tools::Tool> tool = map.find(key)->second;
        benchmark::DoNotOptimize(tool);
    }
}
BENCHMARK(BM_BareMapFind)->ThreadRange(1, 4);

}  // namespace
