/*
 * Lists, deletes and creates agents, each of which is a folder under config::persona_dir(). A
 * request that is turned down, such as a bad name or one already taken, is explained on `out` and
 * still returns success; a failed Status is kept for prompts, file writes and deletions that went
 * wrong. The wizard collects its answers in one struct and hands them to write_agent only after
 * the last prompt, so stopping earlier creates no agent.
 */
#include "main/agent_commands.h"

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "common/fs.h"
#include "common/unicode.h"
#include "config/agent_name.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/persona.h"
#include "main/help.h"

namespace tarvenix::main {
namespace {

// Compared exactly, to tag the agent in the list and to refuse its removal. The refusal message
// spells the name out on its own, so a change here needs one there.
constexpr std::string_view kCoreAgent = "Alpha";

// The menu shows these in this order and its answer is an index into them. The chosen text goes
// into the config unchanged. Keep the count in step: with fewer names than 8 the rest would be
// empty menu entries.
constexpr std::array<std::string_view, 8> kProviders = {
    "ollama", "gemini", "anthropic", "openai", "lmstudio", "deepseek", "groq", "togetherai",
};

// Only the suggestion offered at the model prompt; what the prompt returns is what gets saved.
std::string default_model(std::string_view provider) {
    if (provider == "ollama") return "gemma4";
    if (provider == "gemini") return "gemini-2.5-flash";
    return "gpt-4o";
}

// The wizard's names are letters and digits only: the shared rule without "-" and "_".
bool is_wizard_name(std::string_view name) {
    auto checked = config::validate_agent_name(name);
    return checked && checked->find_first_of("-_") == std::string::npos;
}

// Anything of that name, a dangling link included; a link is never followed.
bool something_at(const std::filesystem::path& path) {
    // A missing path sets `ec` too, so the code alone gives the answer. Any other lookup error
    // also counts as nothing there.
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    return !ec;
}

struct Answers {
    std::string name;
    std::string role;
    std::string tone;
    std::string provider;
    std::string model;
    std::string api_key;
    // Unset when the answer was empty or only white space, meaning no override.
    std::optional<std::string> base_url;
};

// Built under a temporary name and renamed into place whole: a kill half-way leaves no agent.
Status write_agent(const Answers& a, const std::filesystem::path& folder) {
    auto building = fs::TempFolder::create(folder);
    if (!building) return fail(building.error().context("Failed to create " + folder.string()));
    const auto& dir = building->path();

    // Settings the wizard does not ask about keep their default values.
    auto config = config::Config::default_config();
    config.llm_provider = a.provider;
    config.llm_model = a.model;
    config.llm_api_key = a.api_key;
    config.llm_base_url = a.base_url;
    if (auto s = config::save_config_file(dir / "config.toml", config); !s) return s;

    // Sized by PERSONA_FILES: an entry too many does not compile, but one too few would leave a
    // last pair with an empty file name. Role and tone are inserted as the prompts returned them.
    const std::array<std::pair<std::string_view, std::string>, config::PERSONA_FILES.size()> files = {{
        {"IDENTITY.md", "# Agent Identity\n\nName: " + a.name + "\nRole: " + a.role +
                            "\nBackground: Dynamic agent spawned via Tarvenix CLI onboarding.\n"},
        {"SOUL.md", "# Agent Soul\n\nTone: " + a.tone +
                        "\nCore Values: Autonomy, efficiency, accurate logic.\nSafety: Always seek approval for "
                        "critical actions, respect user boundaries.\n"},
        {"USER.md",
         "# Operator Information\n\nOperator: Operator\nPreferences:\n- Prefers concise and clean CLI "
         "output.\n- Expects clear tool names in approval messages.\n"},
        {"AGENTS.md",
         "# Agent Collaboration Guidelines\n\nDirectives:\n- Coordinate peers to avoid loop redundancy.\n"},
        {"TOOLS.md", "# Tool Invocation Instructions\n\nGuidelines:\n- Use tools only when necessary.\n"},
        {"HEARTBEAT.md",
         "# Self-Reflection & Heartbeat Guidelines\n\nDirectives:\n- Think step-by-step before "
         "proposing actions.\n"},
        {"MEMORY.md",
         "# Memory Management Guidelines\n\nDirectives:\n- Query semantic long-term memory at the start "
         "of a query for context.\n"},
    }};
    for (const auto& [file, text] : files) {
        if (auto s = fs::write_file_atomic(dir / file, text); !s) {
            // Names the final path, not the temporary one the write went to.
            return fail(s.error().context("Failed to write " + (folder / file).string()));
        }
    }
    // Has to come after every write, since this step makes the folder appear under its real name.
    if (auto s = building->publish(); !s) return fail(s.error().context("Failed to create " + folder.string()));
    return {};
}

}  // namespace

void print_agent_list(std::ostream& out) {
    out << SEPARATOR_LINE << "  Tarvenix Registered Agents\n" << SEPARATOR_LINE;
    for (const auto& name : config::list_agent_folders()) {
        out << "- 🤖 " << name << (name == kCoreAgent ? " [Core]" : "") << "\n";
    }
    out << SEPARATOR_LINE;
}

Status decommission_agent(std::string_view name, std::ostream& out) {
    if (name == kCoreAgent) {
        out << "❌ Cannot decommission the core default agent 'Alpha'.\n";
        return {};
    }
    // Taken as typed: a name the rule would have to trim names no folder either.
    auto checked = config::validate_agent_name(name);
    // Joining only computes a path, but an absolute `name` would replace the persona folder in it.
    // The tests therefore run in this order: the disk is looked at only once the rule has accepted
    // the name and given it back unchanged.
    const auto folder = config::persona_dir() / std::string(name);
    if (!checked || *checked != name || !something_at(folder)) {
        out << "❌ Agent '" << name << "' does not exist.\n";
        return {};
    }
    // A plain file of that name is no agent and stays; a link goes as a link.
    std::error_code ec;
    // `ec` is not read: a failed lookup yields a type that is neither directory nor link, so the
    // test below refuses it, as when the folder vanished in between.
    auto type = std::filesystem::symlink_status(folder, ec).type();
    if (type != std::filesystem::file_type::directory && type != std::filesystem::file_type::symlink) {
        // No system call has failed here, so the error text is made from ENOTDIR directly.
        return fail(Error(os_error_text(ENOTDIR)).context("Failed to delete " + folder.string()));
    }
    if (auto s = fs::remove_out_of_sight(folder); !s) {
        return fail(s.error().context("Failed to delete " + folder.string()));
    }
    out << "✅ Agent '" << name << "' has been decommissioned and files deleted.\n";
    return {};
}

Status run_onboarding_wizard(std::ostream& out, platform::TerminalFds fds) {
    out << SEPARATOR_LINE << "  Tarvenix Agent Onboarding Journey\n" << SEPARATOR_LINE;
    // Flushed because the prompts work on `fds`, not on this stream; the hint could otherwise show
    // up after the question.
    out << "e.g. Beta, Researcher, Coder (alphanumeric only)\n" << std::flush;
    auto typed_name = platform::prompt_text("Enter Agent Name:", std::nullopt, fds);
    if (!typed_name) return fail(typed_name.error());
    if (!is_wizard_name(*typed_name)) {
        out << "❌ Invalid agent name. Use alphanumeric characters only.\n";
        return {};
    }
    Answers a;
    // is_wizard_name answers only yes or no, so the trimming is done again here for the name that
    // is kept.
    a.name = std::string(unicode::trim(*typed_name));

    auto role = platform::prompt_text("Enter Agent Role:", "A specialized autonomous agent.", fds);
    if (!role) return fail(role.error());
    a.role = *role;
    auto tone = platform::prompt_text("Enter Agent Personality / Tone:", "Professional, helpful, and concise.", fds);
    if (!tone) return fail(tone.error());
    a.tone = *tone;
    const std::vector<std::string> providers(kProviders.begin(), kProviders.end());
    auto chosen = platform::prompt_select("Select LLM Provider:", providers, 0, fds);
    if (!chosen) return fail(chosen.error());
    a.provider = providers.at(*chosen);
    // The provider has to be known by now, as the suggested model depends on it: "gemini" offers
    // "gemini-2.5-flash".
    auto model = platform::prompt_text("Enter LLM Model Name:", default_model(a.provider), fds);
    if (!model) return fail(model.error());
    a.model = *model;
    auto key = platform::prompt_password("Enter API Key (leave empty if none/local):", "Confirmation:", fds);
    if (!key) return fail(key.error());
    a.api_key = std::move(*key);
    auto base =
        platform::prompt_text("Enter Base URL Override (optional, press Enter for default):", std::nullopt, fds);
    if (!base) return fail(base.error());
    if (auto trimmed = unicode::trim(*base); !trimmed.empty()) a.base_url = std::string(trimmed);

    // Looked up after the last prompt, so an agent created while the questions were open is
    // noticed as well.
    const auto folder = config::persona_dir() / a.name;
    if (something_at(folder)) {
        out << "❌ Agent '" << a.name << "' already exists at " << folder.string() << "\n";
        return {};
    }
    if (auto s = write_agent(a, folder); !s) return s;
    out << SEPARATOR_LINE << "🎉 Agent '" << a.name << "' onboarded successfully!\n"
        << "   Directory: " << folder.string() << "\n"
        << SEPARATOR_LINE;
    return {};
}

}  // namespace tarvenix::main
