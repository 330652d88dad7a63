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

namespace tarvenix::main {
namespace {

namespace stdfs = std::filesystem;

// The folders under the persona root, links left out, in byte order, with "Alpha" first
// when it has none of its own.
std::vector<std::string> persona_agents(const stdfs::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        std::string name = it->path().filename().string();
        if (utf8::is_valid(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    if (std::find(names.begin(), names.end(), "Alpha") == names.end()) names.insert(names.begin(), "Alpha");
    return names;
}

// Only a plain agent name is looked up: anything else could reach outside the persona root.
bool is_plain_agent_name(const std::string& name) {
    auto valid = config::validate_agent_name(name);
    return valid && *valid == name;
}

void print_persona_files(const std::string& agent, const stdfs::path& folder) {
    for (std::string_view file : config::PERSONA_FILES) {
        const auto path = folder / file;
        std::error_code ec;
        if (!stdfs::exists(path, ec)) continue;
        std::cout << "\n>>> " << agent << "/" << file << " <<<\n\n";
        auto text = fs::read_file(path);
        if (text && utf8::is_valid(*text)) std::cout << unicode::trim(*text) << "\n";
    }
}

}  // namespace

Status run_config_display() {
    const config::Config c = config::load_config();
    std::cout << SEPARATOR_LINE << "  Tarvenix Current Configuration\n" << SEPARATOR_LINE
              << "LLM Provider:       " << c.llm_provider << "\n"
              << "LLM Model:          " << c.llm_model << "\n"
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
    const std::vector<std::string> agents = named ? std::vector<std::string>{words[2]} : persona_agents(root);
    for (const auto& agent : agents) {
        std::error_code ec;
        const bool has_folder = is_plain_agent_name(agent) && stdfs::exists(root / agent, ec);
        if (named && !has_folder) {
            std::cout << "⚠️ Agent '" << agent << "' does not have a configured persona folder.\n";
            continue;
        }
        std::cout << "\n🤖 AGENT: " << agent << " 🤖\n";
        print_persona_files(agent, has_folder ? root / agent : root);
    }
    std::cout << "\n" << SEPARATOR_LINE;
    return {};
}

}  // namespace tarvenix::main
