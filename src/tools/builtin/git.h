// The `git_operations` tool: one of six git commands in a local repository folder, git started
// directly with each value as its own argument. No value the model gives is ever read by git
// as an option.
#pragma once

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

class GitOperationsTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kGitOperations.name; }
    std::string_view description() const override { return builtin::kGitOperations.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kGitOperations.requires_approval; }
    // Answers git's outputs whatever its exit status, as the shell tool does. Only the first
    // element of `arguments` is used, and only by clone, commit and checkout.
    Result<std::string> execute(nlohmann::json input) const override;
};

}  // namespace tarvenix::tools
