#include "tools/tool_registry.h"

#include <mutex>

#include "tools/dynamic.h"

namespace tarvenix::tools {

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
    if (!rows) return nullptr;
    for (const auto& row : *rows) {
        if (row.id == name && row.enabled()) {
            return std::make_shared<DynamicTool>(row.id, row.name, row.description, row.parameters_json,
                                                 row.script_path);
        }
    }
    return nullptr;
}

}  // namespace tarvenix::tools
