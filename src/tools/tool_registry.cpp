#include "tools/tool_registry.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <typeindex>
#include <unordered_map>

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
            each(tool.get(), tool->name(), tool->description(), [&] { return tool->parameters(); });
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
        each(nullptr, row.id, row.description, [&] { return stored_schema(row.parameters_json); });
    }
}

nlohmann::json ToolRegistry::tool_definitions() const {
    nlohmann::json list = nlohmann::json::array();
    for_each_definition([&](const Tool*, std::string_view name, std::string_view description, auto schema) {
        list.push_back(definition(name, description, schema()));
    });
    return list;
}

namespace {

// Keys in the sorted order of definition()'s object.
void write_definition(json::Writer& w, std::string_view name, std::string_view description,
                      const nlohmann::json& schema) {
    w.begin_object();
    w.key("description");
    w.string(description);
    w.key("input_schema");
    w.value(schema);
    w.key("name");
    w.string(name);
    w.end_object();
}

// The pretty text of each fixed tool class's definition, as an element of the list: every
// turn's planning prompt holds the whole list, and building and writing the schemas was most
// of a turn's own work.
class KeptDefinitions {
public:
    template <typename Schema>
    void write(json::Writer& w, const Tool& tool, Schema schema) {
        std::type_index type(typeid(tool));
        {
            std::lock_guard lock(mutex_);
            if (auto it = kept_.find(type);
                it != kept_.end() && it->second.name == tool.name() && it->second.description == tool.description()) {
                w.raw(it->second.text);
                return;
            }
        }
        // Written as the one element of a list, then cut out of it: "[\n  " ... "\n]".
        std::string list;
        json::Writer alone(list, json::Writer::Style::Pretty);
        alone.begin_array();
        write_definition(alone, tool.name(), tool.description(), schema());
        alone.end_array();
        std::string text = list.substr(4, list.size() - 6);
        w.raw(text);
        std::lock_guard lock(mutex_);
        // Bounded by the classes of the program; a full table starts again all the same.
        if (kept_.size() >= kMaxKept) kept_.clear();
        kept_.insert_or_assign(type, Kept{std::string(tool.name()), std::string(tool.description()), std::move(text)});
    }

private:
    static constexpr std::size_t kMaxKept = 256;
    struct Kept {
        std::string name;
        std::string description;
        std::string text;
    };
    std::mutex mutex_;  // guards kept_; taken under a registry's lock, never the other way round
    std::unordered_map<std::type_index, Kept> kept_;
};

KeptDefinitions& kept_definitions() {
    static auto* kept = new KeptDefinitions();  // never destroyed: turns may still run at exit
    return *kept;
}

}  // namespace

std::string ToolRegistry::tool_definitions_text() const {
    std::string out;
    json::Writer w(out, json::Writer::Style::Pretty);
    w.begin_array();
    for_each_definition([&](const Tool* tool, std::string_view name, std::string_view description, auto schema) {
        if (tool && tool->fixed_definition()) {
            kept_definitions().write(w, *tool, schema);
        } else {
            write_definition(w, name, description, schema());
        }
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
