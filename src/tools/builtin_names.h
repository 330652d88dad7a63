// The fixed name, description and approval flag of every built-in tool: what the model reads
// about each tool and the key under which registries hold it.
#pragma once

#include <array>
#include <string_view>

#include "events/secret_output.h"

namespace tarvenix::tools {

// One row per tool. The views point at text with static storage, so copying a row into kAll copies
// no text and the views stay valid for the whole run.
struct BuiltinTool {
    std::string_view name;
    // Prose for the model. Where it lists arguments it repeats what the tool's parameters()
    // declares, and the two must be kept in step by hand.
    std::string_view description;
    // Tools such as ShellTool return this from requires_approval() unchanged. The rows that set it
    // also say "Requires operator approval" in their description; that is separate text, so change
    // both together.
    bool requires_approval;
};

namespace builtin {

inline constexpr BuiltinTool kCalculator{
    "calculator",
    "Evaluates a simple mathematical expression (e.g., '2 + 2 * 3'). Supports +, -, *, /, and parentheses.", false};
// DuckDuckGo has no row in the provider table: it is the fallback when the setting matches none.
// The provider comes from the configuration, and the model passes only the query.
inline constexpr BuiltinTool kWebSearch{
    "web_search",
    "Search the web for a query and return text snippets. Supports multiple search providers (Brave, DuckDuckGo, "
    "Exa, Tavily, etc).",
    false};
// The flag belongs to the tool, not to the command: requires_approval() takes no input, so a
// harmless `ls` counts the same as a system upgrade.
inline constexpr BuiltinTool kShell{"shell", "Executes a shell command on the host. Requires operator approval.", true};
inline constexpr BuiltinTool kFileRead{"file_read", "Reads text content from a specified file path.", false};
inline constexpr BuiltinTool kFileWrite{"file_write", "Writes text content to a file. Requires operator approval.",
                                        true};
inline constexpr BuiltinTool kMemoryStore{"memory_store", "Stores a new semantic fact in an agent's memory bank.",
                                          false};
inline constexpr BuiltinTool kMemoryRecall{"memory_recall", "Recalls semantic facts from the agent's long-term memory.",
                                           false};
inline constexpr BuiltinTool kMemoryForget{"memory_forget",
                                           "Deletes a semantic fact from the agent's memory bank by ID.", false};
inline constexpr BuiltinTool kCronAdd{
    "cron_add", "Registers a new recurring job with a cron expression. Requires operator approval.", true};
inline constexpr BuiltinTool kCronList{"cron_list", "Lists all registered recurring cron tasks.", false};
inline constexpr BuiltinTool kCronRemove{"cron_remove", "Removes a registered cron job.", false};
inline constexpr BuiltinTool kCronUpdate{"cron_update", "Modifies properties of an existing cron job.", false};
// The model passes only a job name; the instruction and the agent come from the registered job.
// The answer confirms the trigger and does not hold what the agent replied.
inline constexpr BuiltinTool kCronRun{"cron_run", "Runs a cron job's instruction immediately.", false};
inline constexpr BuiltinTool kCronRuns{"cron_runs", "Returns historical logs of the scheduler's executions.", false};
// Takes no agent name, unlike delegate: the task is stored for the agent that makes the call. The
// delay counts in seconds from the call, and 0 is accepted.
inline constexpr BuiltinTool kSchedule{"schedule", "Schedules a one-time prompt to run after a delay.", false};
// One flag covers every git operation, since it cannot depend on the input.
inline constexpr BuiltinTool kGitOperations{"git_operations", "Executes git operations. Requires operator approval.",
                                            true};
// Fetches the page's text for the agent, whereas browser_open shows the page in a window on the
// host.
inline constexpr BuiltinTool kBrowser{"browser", "Downloads a webpage's raw text content.", false};
inline constexpr BuiltinTool kBrowserOpen{"browser_open", "Opens system browser window navigating to target URL.",
                                          false};
inline constexpr BuiltinTool kHttpRequest{"http_request", "Executes a generic HTTP request.", false};
inline constexpr BuiltinTool kScreenshot{"screenshot", "Saves a PNG screenshot of the display to the data directory.",
                                         false};
inline constexpr BuiltinTool kImageInfo{"image_info", "Extracts file metadata from local image files.", false};
inline constexpr BuiltinTool kPushover{
    "pushover", "Dispatches pushes to mobile apps using Pushover. Requires operator approval.", true};
inline constexpr BuiltinTool kProxyConfig{"proxy_config", "Configures proxy environment variables.", false};
// The task is posted to the named agent through the chat endpoint, and the tool's answer confirms
// only that it was accepted. A caller that needs the subtask's outcome must get it some other way.
inline constexpr BuiltinTool kDelegate{"delegate", "Spawns a child agent synchronous run to solve a subtask.", false};
inline constexpr BuiltinTool kComposio{"composio", "Invokes third-party app actions via Composio REST API.", false};
// Works as a pair with run_agent_script: the filename given here is the one to pass there.
inline constexpr BuiltinTool kSaveAgentScript{
    "save_agent_script",
    "Saves a python, powershell, or bash script to your dedicated agent scripts directory. Arguments: filename (e.g. "
    "process.py), code (raw string).",
    false};
inline constexpr BuiltinTool kRunAgentScript{
    "run_agent_script",
    "Runs a saved script in your dedicated directory. Arguments: filename (e.g. process.py), args (optional array of "
    "strings).",
    false};
// The name comes from the events header instead of being written out here, so that the events code
// and the tool registry share one spelling. Rename the tool there, not in this row.
inline constexpr BuiltinTool kRetrieveCredential{
    events::kSecretOutputTool,
    "Retrieves the decrypted value of a stored credential. Argument: name (e.g. GITHUB_TOKEN). Access is subject to "
    "permissions check.",
    false};
// Its place at the end is matched by the last call in register_builtin_tools; a tool added to this
// list goes before it in both places.
inline constexpr BuiltinTool kEventCallback{
    "event_callback", "Trigger an external event callback or webhook with a custom payload.", false};

// In the order in which the daemon and the chat runner register them; event_callback stays last.
inline constexpr auto kAll = std::to_array<BuiltinTool>(
    {kCalculator,   kWebSearch,       kShell,          kFileRead,           kFileWrite,    kMemoryStore,
     kMemoryRecall, kMemoryForget,    kCronAdd,        kCronList,           kCronRemove,   kCronUpdate,
     kCronRun,      kCronRuns,        kSchedule,       kGitOperations,      kBrowser,      kBrowserOpen,
     kHttpRequest,  kScreenshot,      kImageInfo,      kPushover,           kProxyConfig,  kDelegate,
     kComposio,     kSaveAgentScript, kRunAgentScript, kRetrieveCredential, kEventCallback});

}  // namespace builtin
}  // namespace tarvenix::tools
