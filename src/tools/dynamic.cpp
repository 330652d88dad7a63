#include "tools/dynamic.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "platform/process.h"
#include "tools/script_command.h"

namespace tarvenix::tools {

nlohmann::json DynamicTool::parameters() const {
    auto schema = nlohmann::json::parse(parameters_json_, nullptr, false);
    if (schema.is_discarded()) return {{"type", "object"}};
    return schema;
}

Result<std::string> DynamicTool::execute(nlohmann::json input) const {
    std::filesystem::path script(script_path_);
    std::error_code ec;
    if (!std::filesystem::exists(script, ec)) return fail("Tool script not found at " + script_path_);

    // The child starts in the script's folder, so a relative path must not be handed over
    // as it is: it would then point below that folder.
    std::filesystem::path absolute = std::filesystem::absolute(script, ec);
    if (ec) absolute = script;
    auto command = script_command(absolute);
    if (!command) return fail(command.error());
    command->push_back(json::dump(input));

    platform::ProcessOptions options;
    if (script.has_parent_path()) options.working_dir = absolute.parent_path();
    auto run = platform::run_process(*command, options);
    if (!run) return fail(run.error());

    std::string answer = run->out;
    if (!run->err.empty()) {
        if (!answer.empty()) answer += '\n';
        answer += "Stderr:\n" + run->err;
    }
    if (answer.empty()) return "Custom tool executed successfully with no output.";
    return answer;
}

}  // namespace tarvenix::tools
