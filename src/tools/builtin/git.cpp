#include "tools/builtin/git.h"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "tools/builtin/shell.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {
namespace {

// The first element of `arguments` when it is a text.
std::optional<std::string> operand_of(const nlohmann::json& input) {
    const nlohmann::json* list = optional_array(input, "arguments");
    if (!list || list->empty() || !(*list)[0].is_string()) return std::nullopt;
    return (*list)[0].get<std::string>();
}

Result<std::vector<std::string>> git_arguments(const std::string& operation,
                                               const std::optional<std::string>& operand) {
    if (operation == "clone") {
        if (!operand) return fail("Clone requires repository URL as argument");
        // After "--" an address beginning with "-" is an address, never --upload-pack=...
        return std::vector<std::string>{"git", "clone", "--", *operand};
    }
    if (operation == "status") return std::vector<std::string>{"git", "status"};
    if (operation == "commit") {
        // -m takes the next argument as its message whatever it begins with.
        return std::vector<std::string>{"git", "commit", "-am", operand.value_or("automated commit")};
    }
    if (operation == "push") return std::vector<std::string>{"git", "push"};
    if (operation == "pull") return std::vector<std::string>{"git", "pull"};
    if (operation == "checkout") {
        if (!operand) return fail("Checkout requires branch name");
        // "--" would make it a path to restore; no branch or tag name begins with "-".
        if (operand->starts_with('-')) return fail("Checkout refuses a branch name beginning with '-'");
        return std::vector<std::string>{"git", "checkout", *operand};
    }
    return fail("Unsupported git operation");
}

}  // namespace

nlohmann::json GitOperationsTool::parameters() const {
    nlohmann::json operation = {{"type", "string"},
                                {"enum", {"clone", "status", "commit", "push", "pull", "checkout"}}};
    return schema::object(
        {{"arguments", schema::array_of(schema::property("string"), "Additional command line arguments.")},
         {"operation", std::move(operation)},
         {"repo_path", schema::property("string", "Local workspace path of the repository.")}},
        {"operation", "repo_path"});
}

Result<std::string> GitOperationsTool::execute(nlohmann::json input) const {
    auto operation = required_string(input, "operation");
    if (!operation) return fail(operation.error());
    auto repo_path = required_string(input, "repo_path");
    if (!repo_path) return fail(repo_path.error());
    auto argv = git_arguments(*operation, operand_of(input));
    if (!argv) return fail(argv.error());
    if (repo_path->find('\0') != std::string::npos) return fail("Repository path contains a NUL character");

    auto options = tool_process_options();
    options.working_dir = *repo_path;
    // Standard input is empty and there is no operator at a terminal: git must fail where it
    // would ask for a user name or password.
    options.extra_env = {{"GIT_TERMINAL_PROMPT", "0"}};
    return command_answer(platform::run_process(*argv, options));
}

}  // namespace tarvenix::tools
