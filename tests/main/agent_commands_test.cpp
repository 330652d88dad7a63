// The "agent" command as an operator meets it: the built program on a temporary home, the
// wizard driven through a pseudo-terminal.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/paths.h"
#include "config/persona.h"
#include "fakes/fake_llm_server.h"
#include "main/agent_commands.h"
#include "main/help.h"
#include "platform/env.h"
#include "support/pty_program.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace tarvenix::main {
namespace {

using testing::PtyProgram;
using testing::TempHomeTest;
namespace stdfs = std::filesystem;

// Joins SEPARATOR_LINE as it stands, while the title and each line get a newline here. The result
// stands for the whole output, so stray text fails a test.
std::string framed(std::string_view title, const std::vector<std::string>& lines) {
    std::string out = std::string(SEPARATOR_LINE) + std::string(title) + "\n" + std::string(SEPARATOR_LINE);
    for (const auto& l : lines) out += l + "\n";
    return out + std::string(SEPARATOR_LINE);
}

TEST_F(TempHomeTest, AgentListShowsFoldersInByteOrder) {
    // After start-up the Alpha folder exists, so it keeps its sorted place; only real folders count.
    stdfs::create_directories(temp_.home() / "persona");
    // "alpha" is made beside the Alpha that start-up creates, so the test needs a file system that
    // tells upper from lower case.
    for (auto name : {"Zed", "beta", "Beta", "1st", "alpha"})
        stdfs::create_directories(temp_.home() / "persona" / name);
    // temp_.write takes paths below temp_.path(), where .tarvenix is the home folder. This plain
    // file must not be listed as an agent.
    temp_.write(".tarvenix/persona/notes.md", "a file");
    stdfs::create_directories(temp_.path() / "elsewhere");
    // The link points to a real directory and still must not appear, so an entry cannot be judged
    // by what it resolves to.
    stdfs::create_directory_symlink(temp_.path() / "elsewhere", temp_.home() / "persona" / "Linked");
    auto r = testing::run_program({"agent", "list", "ignored"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Byte order puts digits before capitals and capitals before small letters, so Zed comes ahead
    // of alpha. Only the exact name Alpha gets the [Core] mark, and the extra word after list
    // changes nothing.
    EXPECT_EQ(r.out, framed("  Tarvenix Registered Agents", {"- 🤖 1st", "- 🤖 Alpha [Core]", "- 🤖 Beta",
                                                             "- 🤖 Zed", "- 🤖 alpha", "- 🤖 beta"}));
}

TEST_F(TempHomeTest, AgentListPutsAMissingAlphaFirst) {
    std::ostringstream out;
    // Called directly because running the program would create the Alpha folder at start-up and
    // hide this case.
    print_agent_list(out);  // no persona folder at all
    EXPECT_EQ(out.str(), framed("  Tarvenix Registered Agents", {"- 🤖 Alpha [Core]"}));
    // Alpha still has no folder, so it is put in front even of 1st, which would sort before it.
    for (auto name : {"Beta", "1st"}) stdfs::create_directories(config::persona_dir() / name);
    out.str("");
    print_agent_list(out);
    EXPECT_EQ(out.str(), framed("  Tarvenix Registered Agents", {"- 🤖 Alpha [Core]", "- 🤖 1st", "- 🤖 Beta"}));
}

TEST_F(TempHomeTest, AgentDeleteRemovesOnlyAValidlyNamedFolder) {
    struct Case {
        std::vector<std::string> words;
        std::string line;
        std::string gone;  // the persona folder that must have gone, if any
    };
    auto missing = [&](std::string n) { return "❌ Agent '" + n + "' does not exist.\n"; };
    auto removed = [](std::string n) { return "✅ Agent '" + n + "' has been decommissioned and files deleted.\n"; };
    const std::string refused = "❌ Cannot decommission the core default agent 'Alpha'.\n";
    // Refusals and unknown names also exit with 0; the message alone tells the cases apart. Paths
    // such as .., ../data and Gamma/sub name directories that do exist, yet get the same answer as
    // Ghost and stay in place. The core name is matched by exact case, so alpha can be deleted.
    for (const auto& c : std::vector<Case>{
             {{"delete", "Alpha"}, refused, ""},
             {{"decommission", "Alpha", "extra"}, refused, ""},
             {{"delete", "alpha"}, removed("alpha"), "alpha"},
             {{"decommission", "Beta"}, removed("Beta"), "Beta"},
             {{"delete", "research-bot_2"}, removed("research-bot_2"), "research-bot_2"},
             {{"delete", "Ghost"}, missing("Ghost"), ""},
             {{"delete", ".."}, missing(".."), ""},
             {{"delete", "."}, missing("."), ""},
             {{"delete", "../data"}, missing("../data"), ""},
             {{"delete", "Gamma/sub"}, missing("Gamma/sub"), ""},
             {{"delete", ""}, missing(""), ""},
             {{"delete", " Gamma"}, missing(" Gamma"), ""},
         }) {
        // Rebuilt for each case, since earlier rows delete some of these. The file inside makes
        // each folder non-empty, so deletion has to take the contents too.
        for (auto name : {"alpha", "Beta", "Gamma/sub", "research-bot_2"}) {
            stdfs::create_directories(temp_.home() / "persona" / name);
            temp_.write(stdfs::path(".tarvenix/persona") / name / "IDENTITY.md", "x");
        }
        std::vector<std::string> args = {"agent"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        auto r = testing::run_program(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.line);
        for (auto name : {"Alpha", "alpha", "Beta", "Gamma/sub", "research-bot_2"}) {
            // An empty gone equals none of the names, so in those rows all five folders must
            // remain. Alpha is not in the list above because start-up creates it.
            EXPECT_EQ(stdfs::exists(temp_.home() / "persona" / name), name != c.gone) << c.words[1] << " " << name;
        }
        // Guards the rows with .. and ../data, which would take this folder if they were followed.
        EXPECT_TRUE(stdfs::exists(temp_.home() / "data")) << c.words[1];
    }
}

TEST_F(TempHomeTest, AgentDeleteLeavesWhatLivesOutsideTheFolder) {
    stdfs::create_directories(temp_.home() / "persona" / "Beta");
    temp_.write(".tarvenix/data/memory_Beta.json", "{}");
    // A link in the persona folder is removed as a link; its target stays.
    stdfs::create_directories(temp_.path() / "outside");
    temp_.write("outside/keep.txt", "keep");
    stdfs::create_directory_symlink(temp_.path() / "outside", temp_.home() / "persona" / "Link");
    for (auto name : {"Beta", "Link"}) {
        auto r = testing::run_program({"agent", "delete", name});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "✅ Agent '" + std::string(name) + "' has been decommissioned and files deleted.\n");
    }
    EXPECT_TRUE(stdfs::exists(temp_.home() / "data" / "memory_Beta.json"));
    EXPECT_EQ(temp_.read("outside/keep.txt"), "keep");
}

// Only a folder (or a link, removed as a link) is taken for an agent: a plain file of the name
// stays, and the command fails with status 1.
TEST_F(TempHomeTest, AgentDeleteOfAPlainFileFailsAndKeepsIt) {
    temp_.write(".tarvenix/persona/notes", "my notes");
    auto r = testing::run_program({"agent", "delete", "notes"});
    // Differs from an unknown name, which exits with 0 and prints to standard output; here that
    // stream stays empty and the message goes to standard error.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Failed to delete " + (temp_.home() / "persona" / "notes").string() +
                         "\n\nCaused by:\n    Not a directory (os error 20)\n");
    EXPECT_EQ(temp_.read(".tarvenix/persona/notes"), "my notes");
}

TEST_F(TempHomeTest, OnboardingWizardWritesTheNewAgent) {
    testing::FakeLlmServer llm;
    const std::string key = "sk-wizard-clear-key";
    PtyProgram p({"agent", "onboard"});
    ASSERT_TRUE(p.started());
    // Each answer is typed only after its prompt has appeared, so these steps also fix the order
    // of the wizard's questions.
    ASSERT_TRUE(p.expect("e.g. Beta, Researcher, Coder (alphanumeric only)")) << p.screen();
    ASSERT_TRUE(p.expect("Enter Agent Name: ")) << p.screen();
    p.type("  Beta  \r");
    ASSERT_TRUE(p.expect("Enter Agent Role: [A specialized autonomous agent.] ")) << p.screen();
    p.type("\r");
    ASSERT_TRUE(p.expect("Enter Agent Personality / Tone: [Professional, helpful, and concise.] ")) << p.screen();
    // The braces check that an answer is put into SOUL.md as it stands, not read as a format
    // placeholder.
    p.type("{} dry\r");
    ASSERT_TRUE(p.expect("Select LLM Provider:")) << p.screen();
    // Part of a name is enough to choose a provider: gem is saved as gemini. The choice also
    // decides which model is offered next.
    p.type("gem\r");
    ASSERT_TRUE(p.expect("Enter LLM Model Name: [gemini-2.5-flash] ")) << p.screen();
    p.type("\r");
    ASSERT_TRUE(p.expect("Enter API Key (leave empty if none/local): ")) << p.screen();
    p.type(key + "\r");
    ASSERT_TRUE(p.expect("Confirmation: ")) << p.screen();
    // A confirmation that differs leads back to the key prompt rather than ending the wizard. The
    // same prompts are then awaited with 2, because their first showing is already on the screen.
    p.type("different\r");
    ASSERT_TRUE(p.expect("Enter API Key (leave empty if none/local): ", 2)) << p.screen();
    p.type(key + "\r");
    ASSERT_TRUE(p.expect("Confirmation: ", 2)) << p.screen();
    p.type(key + "\r");
    ASSERT_TRUE(p.expect("Enter Base URL Override (optional, press Enter for default): ")) << p.screen();
    p.type("  " + llm.chat_base() + " \r");
    const auto folder = temp_.home() / "persona" / "Beta";
    ASSERT_TRUE(p.expect("=\n🎉 Agent 'Beta' onboarded successfully!")) << p.screen();
    ASSERT_TRUE(p.expect("   Directory: " + folder.string())) << p.screen();
    EXPECT_EQ(p.finish(), 0) << p.screen();
    // Checked after finish, so the search covers the whole run, in which the key was typed three
    // times.
    EXPECT_EQ(p.screen().find(key), std::string::npos) << "the key was echoed";

    const std::string raw = temp_.read(".tarvenix/persona/Beta/config.toml");
    EXPECT_EQ(raw.find(key), std::string::npos) << "the key is in clear on disk";
    auto saved = config::load_agent_config_strict("Beta");
    ASSERT_TRUE(saved) << saved.error().message();
    // Loading gives the key back in clear although the file does not hold it that way. Comparing
    // the whole config also shows that everything but these four settings stayed at its default.
    auto want = config::Config::default_config();
    want.llm_provider = "gemini";
    want.llm_model = "gemini-2.5-flash";
    want.llm_api_key = key;
    want.llm_base_url = llm.chat_base();
    EXPECT_EQ(*saved, want);

    const std::vector<std::pair<std::string, std::string>> files = {
        {"IDENTITY.md",
         "# Agent Identity\n\nName: Beta\nRole: A specialized autonomous agent.\nBackground: Dynamic "
         "agent spawned via Tarvenix CLI onboarding.\n"},
        {"SOUL.md",
         "# Agent Soul\n\nTone: {} dry\nCore Values: Autonomy, efficiency, accurate logic.\nSafety: "
         "Always seek approval for critical actions, respect user boundaries.\n"},
        {"USER.md",
         "# Operator Information\n\nOperator: Operator\nPreferences:\n- Prefers concise and clean CLI "
         "output.\n- Expects clear tool names in approval messages.\n"},
        {"AGENTS.md",
         "# Agent Collaboration Guidelines\n\nDirectives:\n- Coordinate peers to avoid loop redundancy.\n"},
        {"TOOLS.md", "# Tool Invocation Instructions\n\nGuidelines:\n- Use tools only when necessary.\n"},
        {"HEARTBEAT.md",
         "# Self-Reflection & Heartbeat Guidelines\n\nDirectives:\n- Think step-by-step before proposing actions.\n"},
        {"MEMORY.md",
         "# Memory Management Guidelines\n\nDirectives:\n- Query semantic long-term memory at the start "
         "of a query for context.\n"},
    };
    // Stops the loop from indexing past the shorter list, and fails when a persona file is added
    // without its text here. Both lists must also be in the same order.
    ASSERT_EQ(files.size(), config::PERSONA_FILES.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].first, config::PERSONA_FILES[i]);
        EXPECT_EQ(temp_.read(stdfs::path(".tarvenix/persona/Beta") / files[i].first), files[i].second);
    }

    // The same name again stops after the last question and changes nothing.
    PtyProgram again({"agent", "create"});
    ASSERT_TRUE(again.expect("Enter Agent Name: ")) << again.screen();
    again.type("Beta\r");
    for (auto prompt : {"Enter Agent Role:", "Enter Agent Personality / Tone:"}) {
        ASSERT_TRUE(again.expect(prompt)) << again.screen();
        again.type("\r");
    }
    ASSERT_TRUE(again.expect("Select LLM Provider:")) << again.screen();
    again.type("\r");
    ASSERT_TRUE(again.expect("Enter LLM Model Name: [gemma4] ")) << again.screen();
    again.type("\r");
    for (auto prompt : {"Enter API Key (leave empty if none/local): ", "Confirmation: ",
                        "Enter Base URL Override (optional, press Enter for default): "}) {
        ASSERT_TRUE(again.expect(prompt)) << again.screen();
        again.type("\r");
    }
    ASSERT_TRUE(again.expect("❌ Agent 'Beta' already exists at " + folder.string())) << again.screen();
    EXPECT_EQ(again.finish(), 0);
    EXPECT_EQ(raw, temp_.read(".tarvenix/persona/Beta/config.toml"));
}

TEST_F(TempHomeTest, OnboardingWizardRefusesBadNamesBeforeTheRole) {
    // Stricter than deletion: research-bot_2 is refused here, while agent delete removes a folder
    // of that name. An empty or blank name is refused too, not replaced by a default.
    for (std::string name : {"Beta Bot", "beta!", "", "   ", "research-bot_2", "under_score", "../x", ".", "a/b"}) {
        PtyProgram p({"agent", "onboard"});
        ASSERT_TRUE(p.expect("Enter Agent Name: ")) << p.screen();
        p.type(name + "\r");
        EXPECT_TRUE(p.expect("❌ Invalid agent name. Use alphanumeric characters only.")) << name << p.screen();
        EXPECT_EQ(p.finish(), 0) << name;
        // Needs finish first; while the program still runs, the prompt might just not have
        // appeared yet.
        EXPECT_EQ(p.screen().find("Enter Agent Role:"), std::string::npos) << name;
    }
    EXPECT_EQ(config::list_agent_folders(), std::vector<std::string>{"Alpha"});
}

TEST_F(TempHomeTest, OnboardingWizardAcceptsUnicodeLettersAndOmitsAnEmptyBaseUrl) {
    PtyProgram p({"agent", "onboard"});
    ASSERT_TRUE(p.expect("Enter Agent Name: ")) << p.screen();
    // The first letter lies outside ASCII, yet counts under the alphanumeric rule and is kept in
    // the folder name.
    p.type("Équipe\r");
    for (auto prompt : {"Enter Agent Role:", "Enter Agent Personality / Tone:", "Select LLM Provider:"}) {
        ASSERT_TRUE(p.expect(prompt)) << p.screen();
        // string_view makes this a comparison of text; prompt is a const char*, and == on it would
        // compare addresses.
        p.type(std::string_view(prompt) == "Select LLM Provider:" ? "lmst\r" : "\r");
    }
    ASSERT_TRUE(p.expect("Enter LLM Model Name: [gpt-4o] ")) << p.screen();
    p.type("\r");
    for (auto prompt : {"Enter API Key (leave empty if none/local): ", "Confirmation: ",
                        "Enter Base URL Override (optional, press Enter for default): "}) {
        ASSERT_TRUE(p.expect(prompt)) << p.screen();
        // Three spaces count as no answer, so the setting is left out of the file rather than
        // saved as blank.
        p.type(std::string_view(prompt).starts_with("Enter Base") ? "   \r" : "\r");
    }
    ASSERT_TRUE(p.expect("onboarded successfully!")) << p.screen();
    EXPECT_EQ(p.finish(), 0);
    const std::string raw = temp_.read(".tarvenix/persona/Équipe/config.toml");
    EXPECT_EQ(raw.find("llm_base_url"), std::string::npos) << raw;
    auto saved = config::load_agent_config_strict("Équipe");
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->llm_provider, "lmstudio");
    EXPECT_EQ(saved->llm_api_key, "");
}

TEST_F(TempHomeTest, OnboardingWizardWithoutATerminalFailsClearly) {
    // run_program gives the child no terminal as input, unlike PtyProgram, so the wizard fails
    // with status 1 instead of waiting for an answer.
    auto r = testing::run_program({"agent", "onboard"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: The prompt needs a terminal, and the input is not one\n");
    EXPECT_EQ(config::list_agent_folders(), std::vector<std::string>{"Alpha"});
}

}  // namespace
}  // namespace tarvenix::main
