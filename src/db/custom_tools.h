// Operator-defined tools: a script with a name, a description and the JSON Schema of its
// input, one row of custom_tools each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvenix::db {

struct CustomTool {
    std::string id;  // the name agents call it by
    std::string name;
    std::string description;
    std::string parameters_json;  // JSON Schema text, stored unparsed
    std::string script_path;
    std::string created_by;
    int32_t is_enabled = 0;

    // Only exactly 1 counts as enabled.
    bool enabled() const { return is_enabled == 1; }
    bool operator==(const CustomTool&) const = default;
};

// Replaces a row of the same id whole.
Status save_custom_tool(const CustomTool& tool);
// Every row, disabled ones included, in the database's order.
Result<std::vector<CustomTool>> list_custom_tools();
// The script file is not touched.
Status delete_custom_tool(std::string_view id);

}  // namespace tarvenix::db
