/*
 * Prints two reports to standard output: the model and search settings of the loaded
 * configuration, and the text of persona files found on disk. The persona report takes its agents
 * from the command line or the folder listing, checks each name before joining it to the persona
 * root, then hands one folder to the file printer. Both reports return success, so a missing agent
 * shows as a message line and not in the exit status.
 */
#include "main/config_commands.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "common/fs.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "config/agent_name.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/persona.h"
#include "main/help.h"
#include "main/sources.h"
#include "models/universal_provider.h"

namespace tarvenix::main {
namespace {

namespace stdfs = std::filesystem;

// Only a plain agent name is looked up: anything else could reach outside the persona root.
bool is_plain_agent_name(const std::string& name) {
    // The comparison also refuses input that the validator accepts only in an altered form.
    auto valid = config::validate_agent_name(name);
    return valid && *valid == name;
}

void print_persona_files(const std::string& agent, const stdfs::path& folder) {
    for (std::string_view file : config::PERSONA_FILES) {
        const auto path = folder / file;
        std::error_code ec;
        // With the error code a failed lookup does not throw: the file counts as absent and is
        // skipped.
        if (!stdfs::exists(path, ec)) continue;
        std::cout << "\n>>> " << agent << "/" << file << " <<<\n\n";
        auto text = fs::read_file(path);
        // The heading is already out, so a file that cannot be read or is not UTF-8 shows as a
        // heading without text.
        if (text && utf8::is_valid(*text)) std::cout << unicode::trim(*text) << "\n";
    }
}

}  // namespace

Status run_config_display() {
    const config::Config c = config::load_config();
    std::cout << SEPARATOR_LINE << "  Tarvenix Current Configuration\n"
              << SEPARATOR_LINE << "LLM Provider:       " << c.llm_provider << "\n"
              << "LLM Model:          " << models::resolved_model(c, database_provider_records().get()) << "\n"
              << "LLM Base URL:       " << c.llm_base_url.value_or("Default") << "\n"
              << "Reasoning Effort:   " << c.llm_reasoning_effort.value_or("Default") << "\n"
              << "Search Provider:    " << c.search_provider << "\n"
              << SEPARATOR_LINE;
    return {};
}

Status run_persona_display(const std::vector<std::string>& words) {
    const stdfs::path root = config::persona_dir();
    std::cout << SEPARATOR_LINE << "  Tarvenix Agent Personality Directives\n"
              << "  Path: " << root.string() << "\n"
              << SEPARATOR_LINE;
    const bool named = words.size() > 2;
    const std::vector<std::string> agents = named ? std::vector<std::string>{words[2]} : config::list_agent_folders();
    for (const auto& agent : agents) {
        std::error_code ec;
        const bool has_folder = is_plain_agent_name(agent) && stdfs::exists(root / agent, ec);
        if (named && !has_folder) {
            std::cout << "⚠️ Agent '" << agent << "' does not have a configured persona folder.\n";
            continue;
        }
        std::cout << "\n🤖 AGENT: " << agent << " 🤖\n";
        // A listed agent without a folder of its own shows the files in the persona root; only an
        // agent named on the command line is turned away for lacking one.
        print_persona_files(agent, has_folder ? root / agent : root);
    }
    std::cout << "\n" << SEPARATOR_LINE;
    return {};
}

}  // namespace tarvenix::main
