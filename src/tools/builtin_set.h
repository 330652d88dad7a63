// Fills a registry with every built-in tool, in the order of builtin::kAll, for the daemon and
// the chat runner.
#pragma once

#include <memory>
#include <vector>

#include "config/shared_config.h"
#include "events/event_bus.h"
#include "tools/tool.h"
#include "tools/tool_registry.h"

namespace tarvenix::net {
class OwnWebPort;
}
namespace tarvenix::scheduler {
class Scheduler;
}

namespace tarvenix::tools {

// What the built-in tools are built over: web_search reads `config` (never null) at every call,
// event_callback publishes on `event_bus` (nothing when it is null), the scheduling tools use
// the process's `scheduler` and the posting ones its web server's port, both made once by the
// daemon (null: none, and those tools fail).
struct BuiltinToolDeps {
    config::SharedConfigPtr config;
    std::shared_ptr<const events::EventBus> event_bus;
    std::shared_ptr<scheduler::Scheduler> scheduler;
    const net::OwnWebPort* own_web_port = nullptr;
};

// Registers the built-in tools; `before_event_callback` (the enabled custom tools) right
// before event_callback, so that a custom tool named like a built-in replaces it, but not
// event_callback, which comes last.
void register_builtin_tools(ToolRegistry& registry, const BuiltinToolDeps& deps,
                            const std::vector<std::shared_ptr<Tool>>& before_event_callback = {});

// One DynamicTool per custom tool row whose is_enabled is 1, in the database's order; none
// when the table cannot be read.
std::vector<std::shared_ptr<Tool>> enabled_custom_tools();

}  // namespace tarvenix::tools
