// The tools `save_agent_script` and `run_agent_script`: each agent keeps scripts in a folder of
// its own below the home folder, and every script saved there becomes an enabled custom tool
// that any agent can call by its id.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

// <home>/agents/<agent>/scripts, created owner-only with its missing parents. The name must
// pass config::validate_agent_name (its two texts otherwise). A folder that cannot be created
// is still returned: the first use of it reports the failure.
Result<std::filesystem::path> agent_scripts_dir(std::string_view agent);

class SaveAgentScriptTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kSaveAgentScript.name; }
    std::string_view description() const override { return builtin::kSaveAgentScript.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kSaveAgentScript.requires_approval; }
    // Writes the script into the calling agent's folder and stores the enabled custom tool
    // "<agent lower-cased>_<file name, "." as "_">", replacing a row of that id. Refuses, before
    // anything is written, a file name that is not one plain name inside the folder and an id
    // that a built-in tool has. A row that cannot be stored is an error; the file stays.
    Result<std::string> execute(nlohmann::json input) const override;
};

class RunAgentScriptTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kRunAgentScript.name; }
    std::string_view description() const override { return builtin::kRunAgentScript.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kRunAgentScript.requires_approval; }
    // Runs a script of the calling agent's folder in that folder, with the text elements of
    // `args` as its arguments and no time limit. Answers both outputs whatever the exit
    // status; only a script that is missing or cannot start fails.
    Result<std::string> execute(nlohmann::json input) const override;
};

}  // namespace tarvenix::tools
