/*
 * Checks one-shot prompts, the log level and the interactive console, with a fake model server
 * behind the built program. A turn normally makes two model calls: `set_answer` supplies the plan
 * and `set_stream` the pieces of the final answer. One-shot tests read the collected output of
 * `run_program`, while interactive ones use `PtyProgram`, because the console asks for input only
 * on a terminal. Those alternate `expect` and `type`, so each line is sent only after its prompt
 * has appeared.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/credentials.h"
#include "db/database.h"
#include "db/llm_providers.h"
#include "db/skills.h"
#include "db/user_profile.h"
#include "fakes/fake_llm_server.h"
#include "platform/env.h"
#include "support/pty_program.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace tarvenix::main {
namespace {

using testing::FakeLlmServer;
using testing::PtyProgram;
using testing::TempHome;

// Alpha's configuration pointed at the fake; approvals on unless said otherwise.
void configure_console(const TempHome& home, const FakeLlmServer& llm, bool approvals = true) {
    // `streaming = true` matters, since the tests supply the final answer as stream pieces. The
    // approval flag is written as a bare TOML boolean, without quotes.
    home.write(".tarvenix/config.toml",
               "llm_provider = \"ollama\"\nllm_api_key = \"\"\nllm_model = \"test-model\"\nllm_base_url = \"" +
                   llm.chat_base() + "\"\nstreaming = true\nsearch_provider = \"duckduckgo\"\nsearch_api_key = \"\"\n" +
                   "require_approval = " + (approvals ? "true" : "false") + "\n");
}

// Keeps only chat calls, in order of arrival, so that other requests, such as those for
// embeddings, do not disturb the counts and indexes the tests rely on.
std::vector<std::string> bodies(const FakeLlmServer& llm) {
    std::vector<std::string> out;
    for (const auto& r : llm.requests()) {
        if (r.path.ends_with("/chat/completions")) out.push_back(r.body);
    }
    return out;
}

TEST(OneShotPrompt, PrintsTheAnswerFromTheModel) {
    TempHome home;
    FakeLlmServer llm;
    configure_console(home, llm);
    llm.set_answer("[]");  // a plan without tools
    // The pieces are printed without anything between them: `Hel` and `lo` must come out as
    // `Hello`.
    llm.set_stream({"Hel", "lo"});
    auto r = testing::run_program({"what", "is", "2+2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\n🤖 Response:\nHello\n");
    auto sent = bodies(llm);
    ASSERT_EQ(sent.size(), 2u);  // the plan, then the streamed answer
    // The words of the command line are joined with spaces into one message, which already has to
    // be in the planning request.
    EXPECT_NE(sent[0].find("what is 2+2"), std::string::npos);
}

// Alpha reads what the database holds: the profile and its skills reach the prompt, and the
// stored default provider with its key beats the Config.
TEST(OneShotPrompt, UsesTheStoredProfileSkillsAndProvider) {
    TempHome home;
    FakeLlmServer llm;
    configure_console(home, llm);
    // The test fills the database before the program's first start, so it has to create the tables
    // itself.
    ASSERT_TRUE(db::init_database());
    ASSERT_TRUE(db::save_user_profile("{}", "Likes tea."));
    ASSERT_TRUE(db::save_skill({"s1", "Brewing", "How to brew", "Boil water."}));
    const std::vector<std::string> ids = {"s1"};
    // Assigns the skill to Alpha by its id, which has to match the one saved above.
    ASSERT_TRUE(db::set_agent_skills("Alpha", ids));
    // The stored provider points at the same fake server as the config. Only the model name and
    // the key in the requests can therefore show which of the two was used.
    ASSERT_TRUE(db::save_llm_provider({"Stored", "openai", llm.chat_base(), "stored-model", 0.2, 0, std::nullopt, 1}));
    // The key is not part of the provider's record; it is stored as a credential made for that
    // provider's name.
    auto key = db::provider_key_credential("Stored", "sk-stored");
    ASSERT_TRUE(key);
    ASSERT_TRUE(db::save_credential(*key));
    llm.set_answer("[]");
    llm.set_stream({"Hi"});
    auto r = testing::run_program({"hello"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\n🤖 Response:\nHi\n");

    auto requests = llm.requests();
    std::erase_if(requests, [](const auto& r) { return !r.path.ends_with("/chat/completions"); });
    ASSERT_EQ(requests.size(), 2u);
    // Both calls, the plan and the answer, have to use the stored provider, not just the last one.
    for (const auto& request : requests) {
        auto body = nlohmann::json::parse(request.body);
        EXPECT_EQ(body["model"], "stored-model");
        EXPECT_EQ(request.header("authorization"), "Bearer sk-stored");
    }
    const auto final_body = nlohmann::json::parse(requests[1].body);
    std::string final_text;
    // Joins the messages into one text, so it does not matter which of them carries the profile or
    // the skill.
    for (const auto& m : final_body["messages"]) final_text += m["content"].get<std::string>();
    EXPECT_NE(final_text.find("# PERSISTENT USER PROFILE CONTEXT\nLikes tea."), std::string::npos) << final_text;
    EXPECT_NE(final_text.find("## Brewing\nDescription: How to brew\nInstructions:\nBoil water.\n"), std::string::npos)
        << final_text;
}

// A script tells a failed turn from an answer by the status, and finds the error once, on
// standard error.
TEST(OneShotPrompt, AFailedModelCallEndsWithStatusOneAndTheErrorOnStandardError) {
    TempHome home;
    FakeLlmServer llm;
    configure_console(home, llm);
    llm.set_error(500, "the model is down");
    auto r = testing::run_program({"hello"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("the model is down\n")) << r.err;
    // First and last occurrence are at the same place, so the cause appears exactly once on
    // standard error.
    EXPECT_EQ(r.err.find("the model is down"), r.err.rfind("the model is down")) << r.err;
    // Standard output carries the failure line of the turn as well, but no "Response:" heading
    // that could pass for an answer.
    EXPECT_NE(r.out.find("❌ [-] Error: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Response:"), std::string::npos) << r.out;
}

// TARVENIX_LOG picks the records on standard output; what it cannot read is skipped with a
// warning and leaves the errors-only default.
TEST(Logging, TheLevelVariableSkipsWhatItCannotReadWithAWarning) {
    TempHome home;
    FakeLlmServer llm;
    configure_console(home, llm);
    llm.set_answer("[]");
    llm.set_stream({"Hi"});
    // This record is below the error level, so it appears only when a setting lets info records of
    // the agent through.
    const std::string info = "Agent Alpha received message from User: hello";
    auto warning = [](std::string_view d) {
        return "Warning: TARVENIX_LOG: skipping '" + std::string(d) + "', not a level or target=level\n";
    };
    struct Case {
        std::string value;
        bool shows_info;
        std::string err;
    };
    // The value is split at commas and each piece is judged alone: a bad one is skipped and a good
    // one beside it still counts. `Info` shows that case does not matter, and the blank before
    // `tarvenix::agent=info` that pieces are trimmed. In the last value `loud` is no level and
    // `=info` has no target, which gives two warnings, while the empty pieces at the end give
    // none.
    for (const auto& c : std::vector<Case>{
             {"", false, ""},
             {"bogus", false, warning("bogus")},
             {"Info", true, ""},
             {"bogus, tarvenix::agent=info", true, warning("bogus")},
             {"tarvenix::agent=loud,=info,,", false, warning("tarvenix::agent=loud") + warning("=info")},
         }) {
        auto r = testing::run_program({"hello"}, {{"TARVENIX_LOG", c.value}});
        EXPECT_EQ(r.exit_code, 0) << c.value;
        EXPECT_EQ(r.out.find(info) != std::string::npos, c.shows_info) << c.value << "\n" << r.out;
        EXPECT_EQ(r.err, c.err) << c.value;
    }
}

TEST(Console, AnswersTurnsSharesHistoryAndEndsOnAnExitWord) {
    TempHome home;
    FakeLlmServer llm;
    configure_console(home, llm);
    llm.set_answer("[]");
    llm.set_stream({"Hel", "lo"});
    PtyProgram console({"chat"});
    ASSERT_TRUE(console.expect("User>")) << console.screen();
    EXPECT_NE(console.screen().find("===================================================\n"
                                    "  Tarvenix Interactive Console (Alpha)\n"
                                    "  Type 'exit' or 'quit' to end session.\n"),
              std::string::npos);
    console.type("   \n");  // blank: asked again, no turn
    // The number is the total of prompts seen since the start, not of new ones, so it has to grow
    // with each prompt in this test.
    ASSERT_TRUE(console.expect("User>", 2));
    console.type("first question\n");
    ASSERT_TRUE(console.expect("🤖 Response:", 1)) << console.screen();
    ASSERT_TRUE(console.expect("User>", 3));
    console.type("Quit\n");  // not an exit word: a message
    ASSERT_TRUE(console.expect("🤖 Response:", 2)) << console.screen();
    ASSERT_TRUE(console.expect("User>", 4));
    // Blanks around the exit word are ignored, but its case is not: `Quit` above was sent to the
    // model.
    console.type("  quit  \n");
    EXPECT_EQ(console.finish(), 0);

    auto sent = bodies(llm);
    // Two turns with two calls each. The blank line and the exit word must not add a call. Index 2
    // is thus the planning request of the second turn.
    ASSERT_EQ(sent.size(), 4u);
    // The second turn sees the first through the shared session.
    EXPECT_NE(sent[2].find("first question"), std::string::npos);
}

TEST(Console, RunsAPlannedToolOnlyWhenTheOperatorApproves) {
    TempHome home;
    FakeLlmServer llm;
    configure_console(home, llm);
    // A plan of one step that needs a tool. With approvals on, this is what makes the console ask
    // before going on.
    llm.set_answer(R"([{"description":"Add","tool_to_use":"calculator","tool_input":{"expression":"2+2"}}])");
    llm.set_stream({"Four"});
    PtyProgram console({"-i"});
    ASSERT_TRUE(console.expect("User>"));
    console.type("add two and two\n");
    ASSERT_TRUE(console.expect("Approve this plan?")) << console.screen();
    console.type("n\n");
    ASSERT_TRUE(console.expect("❌ [-] Error: ")) << console.screen();
    // Checked before the second attempt, while a finished tool could only come from the refused
    // plan.
    EXPECT_EQ(console.count("Tool 'calculator' finished"), 0u);

    // A refusal ends the turn but not the session: the console asks for the next message, and the
    // same request needs a new approval.
    ASSERT_TRUE(console.expect("User>", 2));
    console.type("add two and two\n");
    ASSERT_TRUE(console.expect("Approve this plan?", 2));
    console.type("y\n");
    // The fake server supplies only the plan and the final text, so the `4` has to come from the
    // tool itself.
    ASSERT_TRUE(console.expect("⚙️ [+] Tool 'calculator' finished.\n    Output: 4")) << console.screen();
    ASSERT_TRUE(console.expect("🤖 Response:\nFour")) << console.screen();
    console.type("exit\n");
    EXPECT_EQ(console.finish(), 0);
}

TEST(Console, EndsQuietlyWithoutATerminal) {
    TempHome home;
    FakeLlmServer llm;
    configure_console(home, llm);
    auto r = testing::run_program({"chat"});
    EXPECT_EQ(r.exit_code, 0);
    // The whole output is compared: the banner and nothing else, so there is no prompt and no
    // error, and the exit code is 0.
    EXPECT_EQ(r.out,
              "===================================================\n"
              "  Tarvenix Interactive Console (Alpha)\n"
              "  Type 'exit' or 'quit' to end session.\n"
              "===================================================\n");
}

}  // namespace
}  // namespace tarvenix::main
