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

#include "common/error.h"
#include "db/custom_tools.h"
#include "tools/tool.h"

namespace tarvenix::tools {

// Every custom tool row, enabled or not, in the database's order.
using CustomToolSource = std::function<Result<std::vector<db::CustomTool>>()>;

class ToolRegistry {
public:
    // Empty; its fall-back reads the program's database.
    ToolRegistry() : ToolRegistry(db::list_custom_tools) {}
    // Tests give a table of their own.
    explicit ToolRegistry(CustomToolSource custom_tools);

    // Adds the tool under its name, replacing the tool that held the name before.
    void register_tool(std::shared_ptr<Tool> tool);

    // The tool of that name, else the enabled custom tool whose id it is, else null. A failing
    // database counts as holding no custom tool.
    std::shared_ptr<Tool> get(std::string_view name) const;

private:
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    CustomToolSource custom_tools_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Tool>, NameHash, std::equal_to<>> tools_;  // guarded by mutex_
};

}  // namespace tarvenix::tools
