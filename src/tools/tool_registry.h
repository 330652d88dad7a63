// The tools an agent can call, by exact name. A name nobody registered is still found when an
// enabled custom tool of the database has it as its id; the table is read anew at each such
// lookup and the tool built from the row is not kept.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "tools/tool.h"

namespace tarvenix::db {
struct CustomTool;
}

namespace tarvenix::tools {

// Every custom tool row, enabled or not, in the database's order.
using CustomToolSource = std::function<Result<std::vector<db::CustomTool>>()>;

class ToolRegistry {
public:
    // Empty; its fall-back reads the program's database.
    ToolRegistry();
    // Tests give a table of their own.
    explicit ToolRegistry(CustomToolSource custom_tools);

    // Adds the tool under its name, replacing the tool that held the name before.
    void register_tool(std::shared_ptr<Tool> tool);

    // The tool of that name, else the enabled custom tool whose id it is, else null. A failing
    // database counts as holding no custom tool.
    std::shared_ptr<Tool> get(std::string_view name) const;

    // The tool list the model is shown: one {"description","input_schema","name"} object per
    // registered tool (in no defined order), then one per enabled custom tool row that no
    // registered tool's name covers, in the database's order. Each name once. Never fails.
    nlohmann::json tool_definitions() const;
    // The same list as pretty JSON text, as json::write_pretty writes tool_definitions(), made
    // without the tree of the whole list: the planning prompt of every turn holds it.
    std::string tool_definitions_text() const;

    // Looks the tool up and runs it as run_tool() does; "Tool not found: {}" when neither the
    // registry nor an enabled custom tool has the name.
    Result<std::string> execute_tool(std::string_view name, nlohmann::json input, std::string_view agent) const;

private:
    // Calls `each(tool, name, description, schema)` for every definition, in tool_definitions()
    // order: `tool` is null for a custom row, and `schema()` builds the input schema.
    template <typename Each>
    void for_each_definition(Each each) const;

    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    CustomToolSource custom_tools_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Tool>, NameHash, std::equal_to<>> tools_;  // guarded by mutex_
};

// Checks `input` against the tool's schema, prepared anew, then puts `agent` under
// `_agent_context` of an object input and runs the tool. Errors: "Invalid tool schema: {}",
// "Invalid input for tool {}: [\"msg\", ...]" (the tool does not run) or the tool's own.
Result<std::string> run_tool(const Tool& tool, nlohmann::json input, std::string_view agent);

}  // namespace tarvenix::tools
