// The management commands as an operator meets them: the built program on a temporary home,
// with Alpha's model on the fake server.
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "common/unicode.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/persona.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_llm_server.h"
#include "main/help.h"
#include "platform/process.h"
#include "support/pty_program.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "update/update_install.h"

namespace tarvenix::main {
namespace {

using testing::FakeLlmServer;
using testing::TempHome;

// Goes into the config as the API key and is then searched for in the command output, so the text
// has to be one that no command would print for another reason.
constexpr std::string_view kKey = "sk-config-clear-key";

// Writes the config before the program's first start. The values are put between quotes without
// escaping, so a key or address containing a quote or backslash would break the file.
void configure_commands(const TempHome& home, const FakeLlmServer& llm) {
    home.write(".tarvenix/config.toml",
               "llm_provider = \"ollama\"\nllm_api_key = \"" + std::string(kKey) + "\"\nllm_model = \"test-model\"\n" +
                   "llm_base_url = \"" + llm.chat_base() +
                   "\"\nsearch_provider = \"duckduckgo\"\nsearch_api_key = \"\"\nweb_password = \"pw-clear\"\n");
}

// Puts a word in single quotes for the shell, where everything but a single quote is literal. Such
// a quote ends the string, is added escaped, and opens it again: `it's` becomes `'it'\''s'`.
std::string sh_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The program with `input` on its standard input (through a shell pipe) when given.
platform::ProcessResult run(const std::vector<std::string>& args, const std::optional<std::string>& input,
                            const std::vector<std::pair<std::string, std::string>>& env) {
    // No input and empty input are different cases: without a value there is no pipe at all, while
    // an empty string gives the program a pipe that ends at once.
    if (!input) return testing::run_program(args, env);
    // `printf %s` passes the input on as it is, without adding a line break or reading escapes in
    // it. `exec` lets the program take the place of the shell that would otherwise wait for it.
    std::string line = "printf %s " + sh_quote(*input) + " | exec " + sh_quote(TARVENIX_BINARY);
    for (const auto& a : args) line += " " + sh_quote(a);
    auto extra = env;
    // The output is compared byte for byte, so colour codes must stay out of it.
    extra.emplace_back("NO_COLOR", "1");
    auto r = platform::run_shell(line, {.timeout = std::chrono::seconds(60), .extra_env = extra});
    // A shell that could not be run is no result of the program. The exception fails the test
    // instead of letting an empty output be compared.
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
}

// Times and ids change from run to run; everything else is compared byte for byte.
std::string steady(const std::string& out) {
    // The patterns accept only the expected shape: digits for a time, 36 characters for a full id,
    // 8 for the short id in a list. `(at 1700000000)` becomes `(at T)`, but an id of 7 characters
    // would stay as it is and fail the comparison.
    std::string s = std::regex_replace(out, std::regex(R"(\(at \d+\))"), "(at T)");
    s = std::regex_replace(s, std::regex(R"(Timestamp: \d+)"), "Timestamp: T");
    s = std::regex_replace(s, std::regex(R"(ID: [0-9a-f-]{36}\n)"), "ID: ID\n");
    return std::regex_replace(s, std::regex(R"(- \[[0-9a-f-]{8}\])"), "- [id]");
}

std::string persona_header(const std::filesystem::path& root) {
    return std::string(SEPARATOR_LINE) + "  Tarvenix Agent Personality Directives\n  Path: " + root.string() + "\n" +
           std::string(SEPARATOR_LINE);
}

// Built from the same `DEFAULT_PERSONA` table that holds the default texts, in table order and
// trimmed. A changed default text therefore needs no change here, while a changed layout does.
std::string default_alpha_files() {
    std::string out = "\n🤖 AGENT: Alpha 🤖\n";
    for (const auto& f : config::DEFAULT_PERSONA) {
        out += "\n>>> Alpha/" + std::string(f.name) + " <<<\n\n" + std::string(unicode::trim(f.text)) + "\n";
    }
    return out;
}

// One home serves the whole table, so the cases form a sequence: `credentials list` shows the two
// entries added before it, and `memory clear` needs the earlier `memory add`. Moving or inserting
// a case can change what later ones print.
TEST(Commands, PrintTheirLinesAndChangeTheHome) {
    TempHome home;
    FakeLlmServer llm;
    configure_commands(home, llm);
    const auto memory_file = home.home() / "data" / "memory_Alpha.json";
    // Only the exact word `enable`, at any place after `startup`, creates this file. `--Enable`
    // and a plain `startup` both remove it, and removing it when it is already gone still reports
    // success.
    const auto entry = home.path() / "xdg" / "autostart" / "tarvenix.desktop";
    // Sends the autostart entry into the temporary folder. Without it the test could change the
    // autostart of whoever runs it.
    const std::vector<std::pair<std::string, std::string>> env = {{"XDG_CONFIG_HOME", (home.path() / "xdg").string()}};
    const std::string add_usage =
        "Usage: tarvenix credentials add <name> <value> [--agents Alpha,Beta] [--desc \"description\"]\n";
    const std::string sep(SEPARATOR_LINE);

    // `then` checks side effects after a command. It defaults to a function that does nothing, so
    // the loop can call it without asking.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> input;
        std::string out;
        std::function<void()> then = [] {};
    };
    // Words are matched exactly: `LIST` is unknown and `GITHUB` is not `github`. Surplus words are
    // ignored. `Alpha, Beta` is split at the comma and trimmed into two agents; without `--agents`
    // the entry is open to `*`. A `--desc` with nothing after it gives an empty description, and
    // the value `-` is read from standard input, where empty input counts as missing.
    const std::vector<Case> cases = {
        {{"credentials"},
         {},
         "Usage:\n  tarvenix credentials list\n"
         "  tarvenix credentials add <name> <value> [--agents Alpha,Beta] [--desc \"description\"]\n"
         "  tarvenix credentials delete <name>\n"},
        {{"credentials", "LIST"}, {}, "Unknown subcommand. Use: list, add, delete.\n"},
        {{"credentials", "list", "extra"}, {}, "No credentials stored.\n"},
        {{"credentials", "add", "only-name"}, {}, "Error: Missing name or value.\n" + add_usage},
        {{"credentials", "add", "github", "ghp-clear-value", "--agents", "Alpha, Beta", "--desc", "GitHub token"},
         {},
         "✅ Credential 'github' saved successfully.\n"},
        {{"credentials", "add", "piped", "-", "--desc"},
         "pipe-clear-value\n",
         "✅ Credential 'piped' saved successfully.\n"},
        {{"credentials", "add", "nothing", "-"}, "", "Error: Missing name or value.\n" + add_usage},
        {{"credentials", "list"},
         {},
         "Stored Credentials (2):\n"
         "- Name: github\n  Description: GitHub token\n  Permitted Agents: [\"Alpha\",\"Beta\"]\n"
         "  Created By: User (at T)\n  Last Modified By: User (at T)\n\n"
         "- Name: piped\n  Description: \n  Permitted Agents: [\"*\"]\n"
         "  Created By: User (at T)\n  Last Modified By: User (at T)\n\n"},
        {{"credentials", "delete", "GITHUB"}, {}, "❌ Credential 'GITHUB' not found.\n"},
        {{"credentials", "delete"}, {}, "Error: Missing name to delete.\n"},
        {{"credentials", "delete", "piped", "extra"}, {}, "✅ Credential 'piped' deleted.\n"},

        {{"memory", "forget"}, {}, "Usage: tarvenix memory [list|add <content>|clear]\n"},
        {{"memory", "add"}, {}, "Usage: tarvenix memory add <content>\n"},
        {{"memory", "list"}, {}, "Memory banks are empty.\n"},
        {{"memory", "add", "likes", "green", "tea"},
         {},
         "Success: Memory injected with ID: ID\n",
         [&] {
             // The list covers the requests since the server started, so exactly one embedding
             // also proves that the usage line and the empty list before it asked for none.
             auto embeds = llm.requests();
             std::erase_if(embeds, [](const auto& r) { return !r.path.ends_with("/embeddings"); });
             ASSERT_EQ(embeds.size(), 1u);
             // The separate arguments reach the model joined by single spaces, as one text.
             EXPECT_NE(embeds[0].body.find("likes green tea"), std::string::npos);
         }},
        {{"memory", "list"}, {}, "Stored Memories (1):\n- [id] (Timestamp: T): likes green tea\n"},
        {{"memory", "clear"},
         {},
         "Success: Memory banks wiped clean.\n",
         [&] { EXPECT_EQ(home.read(memory_file.lexically_relative(home.path())), "[]"); }},
        {{"memory", "list"}, {}, "Memory banks are empty.\n"},

        {{"config", "extra"},
         {},
         sep + "  Tarvenix Current Configuration\n" + sep + "LLM Provider:       ollama\n" +
             "LLM Model:          test-model\n" + "LLM Base URL:       " + llm.chat_base() + "\n" +
             "Reasoning Effort:   Default\n" + "Search Provider:    duckduckgo\n" + sep},
        {{"persona"}, {}, persona_header(home.home() / "persona") + default_alpha_files() + "\n" + sep},
        {{"persona", "Alpha"}, {}, persona_header(home.home() / "persona") + default_alpha_files() + "\n" + sep},
        {{"persona", "Ghost"},
         {},
         persona_header(home.home() / "persona") +
             "⚠️ Agent 'Ghost' does not have a configured persona folder.\n\n" + sep},
        // A name is one folder below the persona root, never a way around it.
        {{"persona", "../persona/Alpha"},
         {},
         persona_header(home.home() / "persona") +
             "⚠️ Agent '../persona/Alpha' does not have a configured persona folder.\n\n" + sep},

        {{"startup", "now", "enable"},
         {},
         "[+] Tarvenix registered successfully in XDG Autostart.\n",
         [&] { EXPECT_TRUE(std::filesystem::exists(entry)); }},
        {{"startup", "--Enable"},
         {},
         "[+] Tarvenix removed from XDG Autostart.\n",
         [&] { EXPECT_FALSE(std::filesystem::exists(entry)); }},
        {{"startup"}, {}, "[+] Tarvenix removed from XDG Autostart.\n"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        auto r = run(c.args, c.input, env);
        // Exit code 0 holds for the whole table, including the lines that begin with "Error:" or
        // report an unknown name. What went wrong is told by the text alone.
        EXPECT_EQ(r.exit_code, 0) << label << r.err;
        EXPECT_EQ(steady(r.out), c.out) << label;
        // The search for secrets uses the raw output and not the result of `steady`, so no
        // replacement can hide one.
        EXPECT_EQ(r.out.find(kKey), std::string::npos) << label;
        EXPECT_EQ(r.out.find("pw-clear"), std::string::npos) << label;
        // Both stored credential values end in this text, `ghp-clear-value` and
        // `pipe-clear-value`, so one search covers them.
        EXPECT_EQ(r.out.find("clear-value"), std::string::npos) << label;
        // Runs before the next case, while the home is still as this command left it.
        c.then();
    }
}

// A memory file that does not read as a memory list is the operator's to look at: adding a
// fact must not put it out of sight, while clearing empties it as asked.
TEST(Commands, MemoryAddLeavesAnUnreadableMemoryFileAlone) {
    TempHome home;
    FakeLlmServer llm;
    configure_commands(home, llm);
    // Valid JSON, but an object instead of a list, so it is the shape that is refused and not the
    // syntax.
    const std::string odd = "{\"notes\": \"kept by hand\"}";
    home.write(".tarvenix/data/memory_Alpha.json", odd);

    auto add = testing::run_program({"memory", "add", "a", "fact"});
    EXPECT_EQ(add.exit_code, 0);
    const auto file = home.home() / "data" / "memory_Alpha.json";
    // Only the start is compared; the detail after the last colon is left open. The command
    // reports the failure in its output and still exits with 0.
    EXPECT_EQ(add.out.rfind("Error: Failed to inject memory: " + file.string() + " is not a memory list: ", 0), 0u)
        << add.out;
    EXPECT_EQ(home.read(".tarvenix/data/memory_Alpha.json"), odd);
    // Listing gives no hint of the odd file: it prints the same line as for an empty memory.
    EXPECT_EQ(testing::run_program({"memory", "list"}).out, "Memory banks are empty.\n");

    // Clearing puts the file out of sight, which the default log level shows.
    auto cleared = testing::run_program({"memory", "clear"}).out;
    // The check stops at `.corrupt-`, so the rest of the new name is free to differ between runs.
    EXPECT_NE(
        cleared.find("Memory file " + file.string() + " is damaged; moved it aside to " + file.string() + ".corrupt-"),
        std::string::npos)
        << cleared;
    // The leading line break makes sure that the success message stands on a line of its own,
    // after the log record.
    EXPECT_TRUE(cleared.ends_with("\nSuccess: Memory banks wiped clean.\n")) << cleared;
    EXPECT_EQ(home.read(".tarvenix/data/memory_Alpha.json"), "[]");
}

// Byte order puts capitals first: `Alpha`, then `Zed` (0x5A), then `beta` (0x62). The test never
// writes Alpha; its default files come from the program's start-up.
TEST(Commands, PersonaShowsEveryAgentFolderInByteOrder) {
    TempHome home;
    // A file of nothing but white space keeps its heading and shows an empty text.
    home.write(".tarvenix/persona/beta/SOUL.md", " \n\t ");
    // The byte 0xFF never occurs in UTF-8. The file is still listed, but with an empty text
    // instead of a part of it.
    home.write(".tarvenix/persona/beta/USER.md", "bad \xff byte");
    home.write(".tarvenix/persona/Zed/MEMORY.md", "\n  Remember.\n");
    home.write(".tarvenix/persona/Zed/IDENTITY.md", "Zed here");
    home.write(".tarvenix/persona/notes.md", "a file, not an agent");
    // A link to an agent's folder is not an agent of its own. Since the whole output is compared
    // below, a `Link` section or a mention of `notes.md` would fail the test.
    std::filesystem::create_directory_symlink(home.home() / "persona" / "Zed", home.home() / "persona" / "Link");

    auto r = testing::run_program({"persona"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(
        r.out,
        persona_header(home.home() / "persona") + default_alpha_files() +
            "\n🤖 AGENT: Zed 🤖\n\n>>> Zed/IDENTITY.md <<<\n\nZed here\n\n>>> Zed/MEMORY.md <<<\n\nRemember.\n" +
            "\n🤖 AGENT: beta 🤖\n\n>>> beta/SOUL.md <<<\n\n\n\n>>> beta/USER.md <<<\n\n" + "\n" +
            std::string(SEPARATOR_LINE));
}

// Ctrl+C at a line or yes/no prompt fails that prompt, as the operator's cancel; it does not
// kill the program. Each command then ends as it does for a failed prompt.
TEST(Commands, CtrlCAtAPromptEndsTheCommandAsAFailedPrompt) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> answers;  // typed at the prompts before the last one
        std::string prompt;                // where Ctrl+C is pressed
        int status;
        std::string then;  // shown after the Ctrl+C
    };
    // The exit codes differ on purpose: leaving the chat or declining an update is a normal end
    // with 0, while an agent that could not be set up is an error with 1. The second onboarding
    // case answers the name first, so the cancel comes with half of the data already given.
    const std::vector<Case> cases = {
        {{"chat"}, {}, "User>", 0, ""},
        {{"update"}, {}, "Do you want to download and install this update now?", 0, "Update cancelled.\n"},
        {{"agent", "onboard"}, {}, "Enter Agent Name:", 1, "Error: The prompt was cancelled\n"},
        {{"agent", "onboard"}, {"Beta"}, "Enter Agent Role:", 1, "Error: The prompt was cancelled\n"},
    };
    for (const auto& c : cases) {
        // A build without a signing key says that it cannot install instead of asking.
        if (c.args[0] == "update" && update::build_public_key().empty()) continue;
        // Home and server are new for each case, so the request count and the agent folders at the
        // end belong to this case alone.
        TempHome home;
        testing::FakeHttpServer server;
        server.on("GET", "/api/update_check.php",
                  testing::Reply::json(R"({"version":"0.2.0","download_url":")" + server.base_url() +
                                       R"(/files/tarvenix","changelog":"Faster answers"})"));
        auto config = config::Config::default_config();
        // The check and the download address both lead to the fake server, so a download would
        // show up in its request count.
        config.update_server_url = server.base_url();
        ASSERT_TRUE(config::save_config(config));
        testing::PtyProgram p(c.args);
        for (const auto& a : c.answers) {
            // Waits for the prompt before typing, so an answer cannot arrive before the program is
            // ready to read it.
            ASSERT_TRUE(p.expect(": ")) << p.screen();
            p.type(a + "\r");
        }
        ASSERT_TRUE(p.expect(c.prompt)) << p.screen();
        // 0x03 is the byte a terminal sends for Ctrl+C. The text before it must be dropped and not
        // taken as an answer.
        p.type("half typed\x03");
        EXPECT_EQ(p.finish(), c.status) << c.prompt << "\n" << p.screen();
        auto at = p.screen().find(c.prompt);
        // A second prompt would mean that the cancel was treated as a wrong answer and the
        // question was repeated.
        EXPECT_EQ(p.screen().find(c.prompt, at + 1), std::string::npos) << "asked only once: " << p.screen();
        EXPECT_TRUE(p.screen().ends_with("^C\n" + c.then)) << p.screen();
        // Alpha is the default agent. A `Beta` folder here would mean that onboarding wrote
        // something before it had all the answers.
        EXPECT_EQ(config::list_agent_folders(), std::vector<std::string>{"Alpha"}) << "no agent was written";
        // The update case makes one request, the version check; a second one would be the
        // download. The other commands do not contact this server.
        EXPECT_EQ(server.request_count(), c.args[0] == "update" ? 1u : 0u) << "nothing was downloaded";
    }
}

}  // namespace
}  // namespace tarvenix::main
