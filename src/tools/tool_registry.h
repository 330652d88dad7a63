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
#include "tools/tool.h"

namespace tarvenix::tools {

// One stored custom tool, as the registry reads it.
struct CustomToolRecord {
    std::string id;
    std::string name;
    std::string description;
    std::string parameters_json;
    std::string script_path;
    std::string created_by;
    int is_enabled = 0;
};

// Every custom tool row, enabled or not, in the database's order.
using CustomToolSource = std::function<Result<std::vector<CustomToolRecord>>()>;

class ToolRegistry {
public:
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
