// The `shell` tool: runs one command with /bin/sh -c for the calling agent, after refusing
// commands that hold a forbidden keyword. Operator approval of the plan is the real gate; the
// keyword list only stops the plainest accidents.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::platform {
struct ProcessResult;
}

namespace tarvenix::tools {

// The built-in keywords, the same text as the default of the `blocked_commands` setting.
inline constexpr std::string_view FORBIDDEN_KEYWORDS =
    "shutdown,restart,reboot,halt,poweroff,rm -rf /,mkfs,format,diskpart";

// How long a command may run before its whole process group is killed.
inline constexpr std::chrono::milliseconds kShellTimeout = std::chrono::minutes(5);

class ShellTool final : public Tool {
public:
    explicit ShellTool(std::chrono::milliseconds timeout = kShellTimeout) : timeout_(timeout) {}

    std::string_view name() const override { return builtin::kShell.name; }
    std::string_view description() const override { return builtin::kShell.description; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kShell.requires_approval; }
    // Reads the calling agent's `blocked_commands` anew at every call. The exit status is not
    // reported: a failing command still answers both outputs.
    Result<std::string> execute(nlohmann::json input) const override;

private:
    std::chrono::milliseconds timeout_;
};

// "Stdout:\n{out}\n\nStderr:\n{err}": how the shell and git tools answer a finished child.
std::string command_output_text(const platform::ProcessResult& run);

// The answer for a run of the program: its outputs, or an error when it could not start
// (the OS error) or was stopped at `timeout` ("Command timed out after 5 minutes and was
// stopped"). Neither error text holds the command or what it printed.
Result<std::string> command_answer(const Result<platform::ProcessResult>& run, std::chrono::milliseconds timeout);

}  // namespace tarvenix::tools
