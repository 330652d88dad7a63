#include "tools/dynamic.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "json/writer.h"
#include "platform/process.h"
#include "platform/script_command.h"

namespace tarvenix::tools {

nlohmann::json stored_schema(std::string_view parameters_json) {
    // The depth limit keeps a hostile row from costing the tool list (pretty-printed, so
    // quadratic in the nesting) more memory than the machine has.
    auto schema = json::parse<nlohmann::json>(parameters_json);
    if (!schema) return {{"type", "object"}};
    return *std::move(schema);
}

nlohmann::json DynamicTool::parameters() const { return stored_schema(parameters_json_); }

Result<std::string> DynamicTool::execute(nlohmann::json input) const {
    std::filesystem::path script(script_path_);
    std::error_code ec;
    if (!std::filesystem::exists(script, ec)) return fail("Tool script not found at " + script_path_);

    // The child starts in the script's folder, so a relative path must not be handed over
    // as it is: it would then point below that folder.
    std::filesystem::path absolute = std::filesystem::absolute(script, ec);
    if (ec) absolute = script;
    auto command = platform::script_command(absolute);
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
