// The `shell` tool: runs one command with /bin/sh -c for the calling agent, after refusing
// commands that hold a forbidden keyword. Operator approval of the plan is the real gate; the
// keyword list only stops the plainest accidents.
#pragma once

#include <string>
#include <string_view>

#include "platform/process.h"
#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

// The built-in keywords, the same text as the default of the `blocked_commands` setting.
inline constexpr std::string_view FORBIDDEN_KEYWORDS =
    "shutdown,restart,reboot,halt,poweroff,rm -rf /,mkfs,format,diskpart";

class ShellTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kShell.name; }
    std::string_view description() const override { return builtin::kShell.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kShell.requires_approval; }
    // Reads the calling agent's `blocked_commands` anew at every call. The exit status is not
    // reported: a failing command still answers both outputs.
    Result<std::string> execute(nlohmann::json input) const override;
};

// "Stdout:\n{out}\n\nStderr:\n{err}": how the shell and git tools answer a finished child.
std::string command_output_text(const platform::ProcessResult& run);

// The answer for a run of the program: its outputs, or the OS error when it could not start.
Result<std::string> command_answer(const Result<platform::ProcessResult>& run);

// How the shell, git and screenshot tools run their child: to its end however long it takes (an
// approved build, upgrade or clone must not be cut off part-way), each output kept up to
// platform::kMaxProcessOutput.
platform::ProcessOptions tool_process_options();

}  // namespace tarvenix::tools
