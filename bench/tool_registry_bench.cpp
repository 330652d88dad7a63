// Looking up a registered tool, beside a bare hash map lookup of the same shared handle; and
// checking a tool input against its schema, beside writing the schema out (the check's key).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "db/custom_tools.h"
#include "tools/builtin_names.h"
#include "tools/schema_check.h"
#include "tools/tool_registry.h"

namespace tool_registry_bench {

using namespace tarvenix;

// A tool that carries nothing but a name, so that filling a registry or a map costs no real tool's
// construction.
class Named final : public tools::Tool {
public:
    // The name is copied into the object, because name() hands out a view that must stay valid for
    // as long as the tool lives.
    explicit Named(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }
    std::string_view description() const override { return ""; }
    nlohmann::json parameters() const override { return nlohmann::json::object(); }
    bool requires_approval() const override { return false; }
    Result<std::string> execute(nlohmann::json) const override { return std::string(); }

private:
    std::string name_;
};

// ThreadRange(1, 4) runs this on 1, 2 and 4 threads. Each thread executes the whole function, so
// each fills a registry of its own before its timed loop begins.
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
    // Built outside the loop, so that the timed part holds the hash, the comparison and the
    // handle's copy but no string construction.
    std::string key = "run_agent_script";
    for (auto _ : state) {
        // The handle is copied rather than referenced, so its reference count goes up and down in
        // each iteration. Dereferencing find's result relies on run_agent_script being among the
        // names in kAll.
        std::shared_ptr<tools::Tool> tool = map.find(key)->second;
        benchmark::DoNotOptimize(tool);
    }
}
BENCHMARK(BM_BareMapFind)->ThreadRange(1, 4);

// The shape of a built-in tool's arguments: a few typed members, one required, one pattern.
const nlohmann::json& tool_schema() {
    // Parsed at the first call and kept, so later calls cost only a reference.
    static const nlohmann::json schema = nlohmann::json::parse(R"({"type":"object","required":["command"],
        "properties":{"command":{"type":"string","description":"The command line to run"},
        "cwd":{"type":"string","description":"Working folder"},
        "timeout_secs":{"type":"integer","minimum":1,"maximum":3600},
        "env_name":{"type":"string","pattern":"^[A-Z_][A-Z0-9_]*$"}}})");
    return schema;
}

void BM_SchemaViolations(benchmark::State& state) {
    // This input meets the schema: command is present, 30 lies within 1 to 3600 and HOME matches
    // the pattern. The time is therefore that of a check with nothing to report.
    nlohmann::json input = {{"command", "ls -la"}, {"timeout_secs", 30}, {"env_name", "HOME"}};
    for (auto _ : state) {
        auto violations = tools::schema_violations(tool_schema(), input);
        benchmark::DoNotOptimize(violations);
    }
}
BENCHMARK(BM_SchemaViolations);

// A schema seen for the first time is prepared before the check.
void BM_SchemaViolationsFirstSight(benchmark::State& state) {
    // A copy, since the loop changes it and the shared schema must stay as it is for the other
    // benchmarks.
    nlohmann::json schema = tool_schema();
    nlohmann::json input = {{"command", "ls -la"}, {"timeout_secs", 30}, {"env_name", "HOME"}};
    int64_t n = 0;
    for (auto _ : state) {
        // A new description makes the schema's text differ from the previous iteration's, while
        // the rules that decide the check stay equal. The assignment itself is part of the
        // measured time.
        schema["properties"]["command"]["description"] = std::to_string(++n);
        auto violations = tools::schema_violations(schema, input);
        benchmark::DoNotOptimize(violations);
    }
}
BENCHMARK(BM_SchemaViolationsFirstSight);

void BM_BareSchemaDump(benchmark::State& state) {
    for (auto _ : state) {
        std::string key = tool_schema().dump();
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_BareSchemaDump);

}  // namespace tool_registry_bench
