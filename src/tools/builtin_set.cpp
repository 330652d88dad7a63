/*
 * Assembles the tools an agent can call: built-in ones are created and registered in a fixed
 * order, custom ones are built from database rows. The two functions do not call each other; the
 * list from enabled_custom_tools is meant to be passed in as before_event_callback. A later
 * registration under the same name replaces an earlier one, so the order of calls decides which
 * tool answers to a name.
 */
#include "tools/builtin_set.h"

#include "common/log.h"
#include "db/custom_tools.h"
#include "tools/builtin/agent_scripts.h"
#include "tools/builtin/browser.h"
#include "tools/builtin/calculator.h"
#include "tools/builtin/composio.h"
#include "tools/builtin/credential_tool.h"
#include "tools/builtin/cron_tools.h"
#include "tools/dynamic.h"
#include "tools/builtin/event_callback.h"
#include "tools/builtin/file_tools.h"
#include "tools/builtin/git.h"
#include "tools/builtin/http_request.h"
#include "tools/builtin/image_info.h"
#include "tools/builtin/memory_tools.h"
#include "tools/builtin/proxy_config.h"
#include "tools/builtin/pushover.h"
#include "tools/builtin/screenshot.h"
#include "tools/builtin/shell.h"
#include "tools/builtin/trigger_tools.h"
#include "tools/builtin/web_search.h"

namespace tarvenix::tools {

// The order is written out by hand and must follow builtin::kAll: a new built-in needs a row there
// and a call at the same position here.
void register_builtin_tools(ToolRegistry& registry, const BuiltinToolDeps& deps,
                            const std::vector<std::shared_ptr<Tool>>& before_event_callback) {
    registry.register_tool(std::make_shared<CalculatorTool>());
    // No endpoints are passed, so the default hosts apply. The tool shares the configuration, and
    // later changes to it reach the next search.
    registry.register_tool(std::make_shared<WebSearchTool>(deps.config));
    registry.register_tool(std::make_shared<ShellTool>());
    registry.register_tool(std::make_shared<FileReadTool>());
    registry.register_tool(std::make_shared<FileWriteTool>());
    registry.register_tool(std::make_shared<MemoryStoreTool>());
    registry.register_tool(std::make_shared<MemoryRecallTool>());
    registry.register_tool(std::make_shared<MemoryForgetTool>());
    // A null scheduler does not stop registration: the scheduling tools are still listed, and fail
    // when called.
    registry.register_tool(std::make_shared<CronAddTool>(scheduler_source(deps.scheduler)));
    registry.register_tool(std::make_shared<CronListTool>(scheduler_source(deps.scheduler)));
    registry.register_tool(std::make_shared<CronRemoveTool>(scheduler_source(deps.scheduler)));
    registry.register_tool(std::make_shared<CronUpdateTool>(scheduler_source(deps.scheduler)));
    // The tool keeps this raw pointer, so the port object must outlive the registered tools; the
    // same holds for delegate below.
    registry.register_tool(std::make_shared<CronRunTool>(scheduler_source(deps.scheduler), deps.own_web_port));
    registry.register_tool(std::make_shared<CronRunsTool>(scheduler_source(deps.scheduler)));
    registry.register_tool(std::make_shared<ScheduleTool>(scheduler_source(deps.scheduler)));
    registry.register_tool(std::make_shared<GitOperationsTool>());
    registry.register_tool(std::make_shared<BrowserTool>());
    registry.register_tool(std::make_shared<BrowserOpenTool>());
    registry.register_tool(std::make_shared<HttpRequestTool>());
    registry.register_tool(std::make_shared<ScreenshotTool>());
    registry.register_tool(std::make_shared<ImageInfoTool>());
    registry.register_tool(std::make_shared<PushoverTool>());
    registry.register_tool(std::make_shared<ProxyConfigTool>());
    registry.register_tool(std::make_shared<DelegateTool>(deps.own_web_port));
    registry.register_tool(std::make_shared<ComposioTool>());
    registry.register_tool(std::make_shared<SaveAgentScriptTool>());
    registry.register_tool(std::make_shared<RunAgentScriptTool>());
    registry.register_tool(std::make_shared<RetrieveCredentialTool>());
    // The name that counts is the row's id, which DynamicTool::name() returns. A custom tool with
    // the id "shell" thus takes the place of ShellTool.
    for (const auto& tool : before_event_callback) registry.register_tool(tool);
    registry.register_tool(std::make_shared<EventCallbackTool>(deps.event_bus));
}

std::vector<std::shared_ptr<Tool>> enabled_custom_tools() {
    std::vector<std::shared_ptr<Tool>> tools;
    auto rows = db::list_custom_tools();
    if (!rows) {
        // A failed read costs only the custom tools: the empty list lets the caller go on with the
        // built-in ones.
        log::get("tarvenix::tools")->warn("Failed to read the custom tools: {}", rows.error().message());
        return tools;
    }
    for (const auto& row : *rows) {
        // Any value other than 1 leaves the tool out, not just 0.
        if (row.is_enabled != 1) continue;
        // DynamicTool copies the row's texts, so the tools outlive the rows freed on return.
        // Neither the schema nor the script is checked here: a missing script shows up as an error
        // when the tool is called.
        tools.push_back(
            std::make_shared<DynamicTool>(row.id, row.name, row.description, row.parameters_json, row.script_path));
    }
    return tools;
}

}  // namespace tarvenix::tools
