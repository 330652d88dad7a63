#include "tools/tool_registry.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/debug_text.h"
#include "common/log.h"
#include "db/custom_tools.h"
#include "json/writer.h"
#include "tools/agent_context.h"
#include "tools/dynamic.h"
#include "tools/schema_check.h"

namespace tarvenix::tools {

ToolRegistry::ToolRegistry() : ToolRegistry(db::list_custom_tools) {}

ToolRegistry::ToolRegistry(CustomToolSource custom_tools) : custom_tools_(std::move(custom_tools)) {}

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
    if (!tool) return;
    std::string name(tool->name());
    std::unique_lock lock(mutex_);
    tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
    {
        std::shared_lock lock(mutex_);
        if (auto it = tools_.find(name); it != tools_.end()) return it->second;
    }
    // The database is never read under the lock.
    if (!custom_tools_) return nullptr;
    auto rows = custom_tools_();
    if (!rows) {
        log::get("tarvenix::tools")->warn("Failed to read the custom tools: {}", rows.error().message());
        return nullptr;
    }
    for (const auto& row : *rows) {
        if (row.id == name && row.enabled()) {
            return std::make_shared<DynamicTool>(row.id, row.name, row.description, row.parameters_json,
                                                 row.script_path);
        }
    }
    return nullptr;
}

namespace {

nlohmann::json definition(std::string_view name, std::string_view description, nlohmann::json schema) {
    return {{"description", description}, {"input_schema", std::move(schema)}, {"name", name}};
}

// ["first", "second"]: each message quoted with its quotes, backslashes and invisible
// characters escaped.
std::string quoted_list(const std::vector<std::string>& messages) {
    std::string out = "[";
    for (size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_text(messages[i]);
    }
    return out + "]";
}

}  // namespace

template <typename Each>
void ToolRegistry::for_each_definition(Each each) const {
    std::vector<std::string> registered;
    {
        std::shared_lock lock(mutex_);
        registered.reserve(tools_.size());
        for (const auto& [name, tool] : tools_) {
            each(tool->name(), tool->description(), tool->parameters());
            registered.push_back(name);
        }
    }
    // The database is read after the lock is released; a failure lists no custom tool.
    if (!custom_tools_) return;
    auto rows = custom_tools_();
    if (!rows) {
        log::get("tarvenix::tools")->warn("Failed to read the custom tools: {}", rows.error().message());
        return;
    }
    for (const auto& row : *rows) {
        // A row whose id is registered is already listed as the tool get() finds under it.
        if (!row.enabled() || std::ranges::find(registered, row.id) != registered.end()) continue;
        each(row.id, row.description, stored_schema(row.parameters_json));
    }
}

nlohmann::json ToolRegistry::tool_definitions() const {
    nlohmann::json list = nlohmann::json::array();
    for_each_definition([&](std::string_view name, std::string_view description, nlohmann::json schema) {
        list.push_back(definition(name, description, std::move(schema)));
    });
    return list;
}

std::string ToolRegistry::tool_definitions_text() const {
    std::string out;
    json::Writer w(out, json::Writer::Style::Pretty);
    w.begin_array();
    // Keys in the sorted order of definition()'s object.
    for_each_definition([&](std::string_view name, std::string_view description, const nlohmann::json& schema) {
        w.begin_object();
        w.key("description");
        w.string(description);
        w.key("input_schema");
        w.value(schema);
        w.key("name");
        w.string(name);
        w.end_object();
    });
    w.end_array();
    return out;
}

Result<std::string> ToolRegistry::execute_tool(std::string_view name, nlohmann::json input,
                                               std::string_view agent) const {
    auto tool = get(name);
    if (!tool) return fail("Tool not found: " + std::string(name));
    return run_tool(*tool, std::move(input), agent);
}

Result<std::string> run_tool(const Tool& tool, nlohmann::json input, std::string_view agent) {
    auto violations = schema_violations(tool.parameters(), input);
    if (!violations) return fail("Invalid tool schema: " + violations.error().message());
    if (!violations->empty()) {
        return fail("Invalid input for tool " + std::string(tool.name()) + ": " + quoted_list(*violations));
    }
    // After the check, so that a schema forbidding unlisted members still lets the key through.
    set_agent_context(input, agent);
    Result<std::string> result;
    try {
        result = tool.execute(std::move(input));
    } catch (const std::exception& e) {
        // A throwing tool fails its step; it must not take the turn's thread down.
        return fail(e.what());
    }
    // The step's line shows the error's own text, not the causes wrapped inside it.
    if (!result) return fail(result.error().message());
    return result;
}

}  // namespace tarvenix::tools
