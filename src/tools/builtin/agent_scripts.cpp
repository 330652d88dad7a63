#include "tools/builtin/agent_scripts.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/unicode.h"
#include "config/agent_name.h"
#include "config/paths.h"
#include "db/custom_tools.h"
#include "platform/process.h"
#include "platform/script_command.h"
#include "tools/agent_context.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {
namespace {

namespace sfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kPathTraversal = "Path traversal detected";
// The schema of every saved script's custom tool, stored as this exact text.
constexpr std::string_view kScriptToolSchema =
    R"({"type": "object", "properties": {"args": {"type": "array", "items": {"type": "string"}}}, "required": []})";
constexpr std::string_view kFilenameHelp = "e.g. process_data.py";

// `agent` has passed the agent-name rule, so it is one plain path component.
sfs::path scripts_dir_of(const std::string& agent) {
    std::error_code ec;
    sfs::path dir = config::home_dir() / "agents" / agent / "scripts";
    // Absolute: scripts run with the folder as their working folder, and the stored path
    // must not depend on where the daemon was started.
    sfs::path absolute = sfs::absolute(dir, ec);
    if (!ec) dir = absolute;
    // Ignored on failure: the write or the run into the folder then reports it.
    (void)fs::create_dirs(dir, 0700);
    return dir;
}

struct AgentFolder {
    std::string agent;
    sfs::path dir;
};

Result<AgentFolder> calling_agent_folder(const Json& input) {
    auto agent = config::validate_agent_name(agent_from_context(input));
    if (!agent) return fail(agent.error());
    sfs::path dir = scripts_dir_of(*agent);
    return AgentFolder{*std::move(agent), std::move(dir)};
}

// `filename` in `dir`, when it is one plain name there: no folder part, no parent step, not
// absolute. Checked again as resolved, so that a link placed in the folder cannot lead a
// write or a run out of it.
Result<sfs::path> script_in(const sfs::path& dir, const std::string& filename) {
    sfs::path script = dir / filename;
    bool plain = !filename.empty() && filename != "." && filename != ".." &&
                 filename.find_first_of(std::string_view("/\0", 2)) == std::string::npos && script.parent_path() == dir;
    if (!plain) return fail(std::string(kPathTraversal));
    std::error_code ec;
    sfs::path real_dir = sfs::weakly_canonical(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    sfs::path real = sfs::weakly_canonical(script, ec);
    if (ec) return fail(os_error_text(ec.value()));
    if (real.parent_path() != real_dir) return fail(std::string(kPathTraversal));
    return script;
}

// A saved script must never take the place of a built-in tool in a registry.
bool is_builtin_name(std::string_view id) {
    return std::ranges::any_of(builtin::kAll, [&](const BuiltinTool& b) { return b.name == id; });
}

std::string script_tool_id(const std::string& agent, std::string filename) {
    std::ranges::replace(filename, '.', '_');
    return unicode::to_lower(agent) + "_" + filename;
}

}  // namespace

Result<sfs::path> agent_scripts_dir(std::string_view agent) {
    auto valid = config::validate_agent_name(agent);
    if (!valid) return fail(valid.error());
    return scripts_dir_of(*valid);
}

Json SaveAgentScriptTool::parameters() const {
    return schema::object({{"code", schema::property("string", "The raw code contents of the script.")},
                           {"filename", schema::property("string", kFilenameHelp)}},
                          {"filename", "code"});
}

Result<std::string> SaveAgentScriptTool::execute(Json input) const {
    auto filename = required_string(input, "filename");
    if (!filename) return fail(filename.error());
    auto code = required_string(input, "code");
    if (!code) return fail(code.error());
    auto folder = calling_agent_folder(input);
    if (!folder) return fail(folder.error());
    auto script = script_in(folder->dir, *filename);
    if (!script) return fail(script.error());

    db::CustomTool row{
        .id = script_tool_id(folder->agent, *filename),
        .name = folder->agent + " - " + *filename,
        .description = "Agent-created script tool. Runs " + *filename + " from agent scripts sandbox.",
        .parameters_json = std::string(kScriptToolSchema),
        .script_path = script->string(),
        .created_by = folder->agent,
        .is_enabled = 1,
    };
    if (is_builtin_name(row.id)) {
        return fail("Cannot register the script as custom tool '" + row.id + "': a built-in tool has that name");
    }

    if (auto written = fs::write_file_atomic(*script, *code); !written) return fail(written.error());
    if (auto stored = db::save_custom_tool(row); !stored) {
        return fail("Script saved to " + row.script_path + " but not registered as custom tool '" + row.id +
                    "': " + stored.error().message());
    }
    return "Script successfully saved to " + row.script_path + " and registered as custom tool '" + row.id + "'";
}

Json RunAgentScriptTool::parameters() const {
    return schema::object({{"args", schema::array_of(schema::property("string"),
                                                     "Optional array of string arguments to pass to the script.")},
                           {"filename", schema::property("string", kFilenameHelp)}},
                          {"filename"});
}

Result<std::string> RunAgentScriptTool::execute(Json input) const {
    auto filename = required_string(input, "filename");
    if (!filename) return fail(filename.error());
    std::vector<std::string> args;
    if (const Json* list = optional_array(input, "args")) {
        for (const auto& item : *list) {
            if (item.is_string()) args.push_back(item.get<std::string>());
        }
    }
    auto folder = calling_agent_folder(input);
    if (!folder) return fail(folder.error());
    auto script = script_in(folder->dir, *filename);
    if (!script) return fail(script.error());
    std::error_code ec;
    if (!sfs::exists(*script, ec)) return fail("Script not found at " + script->string());

    auto command = platform::script_command(*script);
    if (!command) return fail(command.error().message());
    command->insert(command->end(), args.begin(), args.end());
    platform::ProcessOptions options;
    options.working_dir = folder->dir;
    auto run = platform::run_process(*command, options);
    if (!run) return fail(run.error().message());

    std::string answer;
    if (!run->out.empty()) answer += "Stdout:\n" + run->out;
    if (!run->err.empty()) answer += "Stderr:\n" + run->err;
    if (answer.empty()) return "Script executed successfully with no output.";
    return answer;
}

}  // namespace tarvenix::tools
