/*
 * Compares a command with a list of forbidden keywords and, if none matches, runs it through the
 * shell and answers both output streams as one text. The answer and the process options are built
 * by separate functions, so that other tools can run programs and word their results the same way.
 */
#include "tools/builtin/shell.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "config/config.h"
#include "platform/process.h"
#include "tools/agent_context.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {
namespace {

// The first keyword of `list` (comma-separated, pieces trimmed, empty ones dropped) that the
// lower-cased command holds anywhere, as written in the list.
std::optional<std::string> forbidden_keyword(const std::string& lower_command, std::string_view list) {
    while (true) {
        size_t comma = list.find(',');
        std::string_view keyword = unicode::trim(list.substr(0, comma));
        // Matches any part of the command, not whole words: a listed "rm" also stops "format".
        if (!keyword.empty() && lower_command.find(unicode::to_lower(keyword)) != std::string::npos) {
            return std::string(keyword);
        }
        if (comma == std::string_view::npos) return std::nullopt;
        // Steps past the comma. The last piece has none and has already returned above.
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

nlohmann::json ShellTool::parameters() const {
    return schema::object({{"command", schema::property("string", "The command string to execute.")}}, {"command"});
}

Result<std::string> ShellTool::execute(nlohmann::json input) const {
    auto command = required_string(input, "command", "Command is required");
    if (!command) return fail(command.error());

    // Only the test uses the lower-cased copy; the shell gets the command as written.
    std::string lower = unicode::to_lower(*command);
    config::Config config = config::load_agent_config(agent_from_context(input));
    // The fixed keywords stand first, so they are the ones reported when both lists match. Without
    // blocked_commands the joined text ends in a comma, and the empty piece after it is dropped.
    std::string keywords = std::string(FORBIDDEN_KEYWORDS) + "," + config.blocked_commands.value_or("");
    if (auto keyword = forbidden_keyword(lower, keywords)) {
        return fail("Command execution blocked by security guardrails: contains forbidden keyword '" + *keyword + "'");
    }

    return command_answer(platform::run_shell(*command, tool_process_options()));
}

// Both headings appear even when a stream is empty, and the exit status is not part of the text.
std::string command_output_text(const platform::ProcessResult& run) {
    return "Stdout:\n" + run.out + "\n\nStderr:\n" + run.err;
}

// Fails only when the run itself gave no result; a command that ended with a non-zero status still
// answers its output.
Result<std::string> command_answer(const Result<platform::ProcessResult>& run) {
    if (!run) return fail(run.error().message());
    return command_output_text(*run);
}

platform::ProcessOptions tool_process_options() { return {}; }

}  // namespace tarvenix::tools
