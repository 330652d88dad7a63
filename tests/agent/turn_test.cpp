/*
 * Runs whole turns through process_message: a planning request, approval if needed, the steps,
 * then the final request whose answer is returned, published and recorded as an episode. Most
 * tests use a Rig, script the fake model's replies in the order they are consumed (plan first,
 * answer second) and then compare prompts, events, episodes and logs. Smaller tests cover the
 * forwarding of stream pieces and the handling of its failure. The last two run the inbox loop on
 * its own thread and one turn through the real client, a fake server and the SQLite episode store.
 */
#include "agent/turn.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "db/custom_tools.h"
#include "agent/agent_kit.h"
#include "common/blocking_pool.h"
#include "common/secret_mask.h"
#include "db/db_fixture.h"
#include "db/skills.h"
#include "db/user_profile.h"
#include "fakes/fake_llm_provider.h"
#include "fakes/fake_llm_server.h"
#include "fakes/fake_tool.h"
#include "main/sources.h"
#include "support/log_capture.h"
#include "models/universal_provider.h"
#include "support/temp_home.h"
#include "support/test_data.h"
#include "support/secret_mask_text.h"

namespace tarvenix::agent {
namespace {

using Json = nlohmann::json;
using testing::FakeLlmProvider;
using testing::FakeTool;
using testing::test_data;
using Call = FakeLlmProvider::Call;

using tarvenix::testing::kMask;
// The closing instruction of the final prompt, compared word for word, so a change of its wording
// has to be made here too.
const std::string kInstruction =
    "INSTRUCTION: Using the tool results (if any) and your knowledge, provide a comprehensive response to the user's "
    "message. You CANNOT execute tools from here. Do NOT output any JSON tool calls or tool formats. Just respond with "
    "conversational text to the user. If a tool was executed, summarize its result directly in your text.";

// Builds the JSON reply with which the model proposes a plan, one step for each pair of tool and
// input.
std::string plan_reply(std::initializer_list<std::pair<std::string, Json>> steps) {
    Json array = Json::array();
    for (const auto& [tool, input] : steps) {
        Json step = {{"description", "use " + tool}, {"tool_to_use", tool}, {"expected_outcome", "done"}};
        // A null input leaves the key out. The step then names a tool but has nothing to run it
        // with.
        if (!input.is_null()) step["tool_input"] = input;
        array.push_back(step);
    }
    return array.dump();
}

AgentMessage message_in(std::string content, std::optional<Json> metadata = std::nullopt) {
    AgentMessage m("User", "Beta", std::move(content));
    m.metadata = std::move(metadata);
    return m;
}

// One agent "Beta" with every part a fake, all kept here for the test to inspect.
struct Rig {
    std::shared_ptr<FakeLlmProvider> llm = std::make_shared<FakeLlmProvider>();
    std::shared_ptr<tools::ToolRegistry> registry = testing::empty_registry();
    testing::RecordedBus recorded = testing::RecordedBus::make();
    std::shared_ptr<testing::FakeEpisodes> episodes = std::make_shared<testing::FakeEpisodes>();
    // Null unless a test sets it, and it must be set before agent() is called, which is where it
    // is handed over.
    std::shared_ptr<testing::FakeApproval> approval;

    // Approval is off by default here, unlike in a plain Agent, so that tests about other things
    // need no approver.
    Agent agent(bool require_approval = false, bool streaming = true) {
        Agent a = Agent("Beta", "A helpful AI assistant.", "You are Beta.", llm, registry)
                      .with_event_bus(recorded.bus)
                      .with_episodes(episodes);
        // Without this call the agent has no approver at all, which is a different case from one
        // that refuses.
        if (approval) a = std::move(a).with_approval(approval);
        a.require_approval = require_approval;
        a.streaming = streaming;
        return a;
    }
    std::vector<std::string> episode_outcomes() const {
        std::vector<std::string> out;
        // One line per episode: session, task and outcome with bars between them.
        for (const auto& e : episodes->all()) out.push_back(e.session_id + "|" + e.task + "|" + e.outcome);
        return out;
    }
};

class TurnTest : public tarvenix::testing::TempHomeTest {};
// For the tests that store profiles, skills or episodes in a database.
class TurnDbTest : public db::testing::DbTest {};

TEST_F(TurnDbTest, FinalPromptCarriesPersonaProfileSkillsContextAndResults) {
    // This text has white space around it and USER.md has nothing but white space;
    // final_prompt.txt holds what the prompt makes of both.
    temp_.write(".tarvenix/persona/Beta/IDENTITY.md", "  I am Beta.\n");
    temp_.write(".tarvenix/persona/Beta/SOUL.md", "Calm.");
    temp_.write(".tarvenix/persona/Beta/USER.md", " \n\t");
    ASSERT_TRUE(db::save_user_profile("{}", "Likes tea."));
    ASSERT_TRUE(db::save_skill({"s1", "Brewing", "How to brew", "Boil water."}));
    std::vector<std::string> ids = {"s1"};
    ASSERT_TRUE(db::set_agent_skills("Beta", ids));

    Rig rig;
    rig.registry->register_tool(FakeTool::answering("adder", "5"));
    // Two episodes in the turn's session and one in another. The store answers newest first, but
    // the prompt must show the older exchange first and leave the other session out.
    ASSERT_TRUE(rig.episodes->record_episode("Beta", "s", "older question", "older answer"));
    ASSERT_TRUE(rig.episodes->record_episode("Beta", "s", "newer question", "newer answer"));
    ASSERT_TRUE(rig.episodes->record_episode("Beta", "other", "elsewhere", "not shown"));
    auto memory = std::make_shared<testing::FakeMemory>(std::vector<std::string>{"Fact A", "Fact B"});
    // Two replies for the two requests of the turn. Both are plain texts because streaming is
    // switched off below.
    rig.llm->then_text(plan_reply({{"adder", Json{{"a", 2}, {"b", 3}}}})).then_text("It is 5.");

    // The knowledge here reads the profile and skill rows saved above, so this test covers the way
    // from the database into the prompt.
    Agent agent = rig.agent(false, false)
                      .with_memory(memory)
                      .with_persona_dir(temp_.home() / "persona")
                      .with_knowledge(main::database_knowledge());
    auto answer = process_message(agent, message_in("Add 2 and 3", Json{{"session_id", "s"}}));

    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "It is 5.");
    auto prompts = rig.llm->prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].call, Call::Complete);
    // The planning prompt gets long-term memory first and the session's history second. The search
    // text runs on to "You have access", so it also proves that nothing else, such as the other
    // session's episode, stands in between.
    EXPECT_NE(prompts[0].text.find("Context of the conversation:\nRELEVANT KNOWLEDGE (LONG-TERM MEMORY):\n1. Fact A\n"
                                   "2. Fact B\n\nRECENT CONVERSATION HISTORY (SHORT-TERM MEMORY):\nUser: older "
                                   "question\nBeta: older answer\n\nUser: newer question\nBeta: newer answer\n\n\n\n"
                                   "You have access"),
              std::string::npos)
        << prompts[0].text;
    EXPECT_EQ(prompts[1].call, Call::Complete);
    EXPECT_EQ(prompts[1].text, test_data("final_prompt.txt"));
    // Memory is asked once per turn, with the user's message as the query and a limit of 3.
    EXPECT_EQ(memory->queries, (std::vector<std::pair<std::string, size_t>>{{"Add 2 and 3", 3}}));
    // The history is read once although both prompts are built in this turn, and five exchanges
    // are asked for.
    ASSERT_EQ(rig.episodes->reads().size(), 1u);
    EXPECT_EQ(rig.episodes->reads()[0].limit, 5u);
}

TEST_F(TurnTest, AFreshAgentStreamsWithTheBaseSentenceAloneAndReportsNothing) {
    auto llm = std::make_shared<FakeLlmProvider>();
    llm->then_text("[]").then_pieces({"Hi", " there"});
    // Built without any optional part. Approval is required by default, but an empty plan gives
    // nothing to approve, so the missing approver does not matter.
    Agent agent("Beta", llm, testing::empty_registry());
    auto answer = process_message(agent, AgentMessage("User", "Beta", "hello"));

    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "Hi there");
    auto prompts = llm->prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[1].call, Call::Stream);
    // With no persona, profile, skills, context or results, the prompt is the base sentence, the
    // instruction and the message, with the blank lines of the empty sections left in place.
    EXPECT_EQ(prompts[1].text, "SYSTEM: You are a helpful AI assistant.\n\n\n" + kInstruction + "\n\nUSER: hello");
    EXPECT_NE(prompts[0].text.find("Context of the conversation:\n\n\nYou have access to the following tools:\n[]\n"),
              std::string::npos);
}

// The profile and the skills come only from the agent's knowledge; a part it cannot read, or
// an empty summary, leaves its section out.
TEST_F(TurnTest, TheSystemTextShowsTheProfileAndTheSkillsTheAgentKnows) {
    const std::string base = "You are a helpful AI assistant.";
    const std::string profile = "\n\n# PERSISTENT USER PROFILE CONTEXT\nLikes tea.";
    const std::string skills_head =
        "\n\n# SPECIALIZED SKILLS & PROCEDURES\nYou possess the following specialized skills. Follow their "
        "instructions strictly when relevant:\n\n";
    const std::string brewing = "## Brewing\nDescription: How to brew\nInstructions:\nBoil water.\n\n";
    // An empty description keeps its line, and instructions of several lines are inserted as they
    // are.
    const std::string pouring = "## Pouring\nDescription: \nInstructions:\nSlowly.\nThen stop.\n\n";
    const agent::SkillText brew{"Brewing", "How to brew", "Boil water."};
    const agent::SkillText pour{"Pouring", "", "Slowly.\nThen stop."};
    using Summary = Result<std::optional<std::string>>;
    using Skills = Result<std::vector<agent::SkillText>>;
    struct Case {
        std::string name;
        Summary summary;
        Skills skills;
        std::string want;  // the system text
    };
    // The two parts are independent: a failure to read one drops its own section and leaves the
    // other in place. An empty summary counts as none, so no heading stands over nothing.
    const Case cases[] = {
        {"both", std::optional<std::string>("Likes tea."), std::vector{brew}, base + profile + skills_head + brewing},
        {"skills in order", std::nullopt, std::vector{pour, brew}, base + skills_head + pouring + brewing},
        {"nothing stored", std::nullopt, std::vector<agent::SkillText>{}, base},
        {"empty summary", std::optional<std::string>(""), std::vector<agent::SkillText>{}, base},
        {"unreadable profile", fail("database is locked"), std::vector{brew}, base + skills_head + brewing},
        {"unreadable skills", std::optional<std::string>("Likes tea."), fail("database is locked"), base + profile},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.llm->then_text("[]").then_text("ok");
        auto knowledge = std::make_shared<testing::FakeKnowledge>(c.summary, c.skills);
        Agent agent = rig.agent(false, false).with_knowledge(knowledge);
        ASSERT_TRUE(process_message(agent, message_in("hi"))) << c.name;

        auto prompts = rig.llm->prompts();
        ASSERT_EQ(prompts.size(), 2u) << c.name;
        // Compared as a whole, so a stray heading or blank line from a section left out would
        // show.
        EXPECT_EQ(prompts[1].text, "SYSTEM: " + c.want + "\n\n\n" + kInstruction + "\n\nUSER: hi") << c.name;
        // The skills are asked for once per turn, under the agent's own name, also when the
        // profile could not be read.
        EXPECT_EQ(knowledge->asked(), std::vector<std::string>{"Beta"}) << c.name;
    }
}

TEST_F(TurnTest, TheSessionIsTheMetadataStringOrTheDefault) {
    struct Case {
        std::optional<Json> metadata;
        std::string want;
    };
    // Only a text under "session_id" in a JSON object counts. A number, a null, an array that
    // merely contains the word and a missing key all lead to the default. An empty text is still a
    // text and is kept as the session.
    const Case cases[] = {
        {std::nullopt, "web_default"},
        {Json{{"session_id", 42}}, "web_default"},
        {Json{{"session_id", nullptr}}, "web_default"},
        {Json::array({"session_id", "x"}), "web_default"},
        {Json{{"other", "x"}}, "web_default"},
        {Json{{"session_id", ""}}, ""},
        {Json{{"session_id", "telegram_7"}, {"x", 1}}, "telegram_7"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.llm->then_text("[]").then_text("ok");
        Agent agent = rig.agent();
        ASSERT_TRUE(process_message(agent, message_in("q", c.metadata)));
        ASSERT_EQ(rig.episodes->reads().size(), 1u);
        // The session must be the same in three places: the history read, the recorded episode and
        // the events. A mismatch would store an exchange where the next turn does not look.
        EXPECT_EQ(rig.episodes->reads()[0].session, c.want);
        EXPECT_EQ(rig.episode_outcomes(), std::vector<std::string>{c.want + "|q|ok"});
        for (const auto& e : rig.recorded.events()) EXPECT_EQ(e.session_id, c.want) << e.serialize();
    }
}

TEST_F(TurnTest, AStreamedAnswerGivesProgressThenEndThenOneEpisodeAllInTheSession) {
    Rig rig;
    rig.registry->register_tool(FakeTool::answering("calculator", "4"));
    // The plan comes as one text and the answer as two pieces, since this agent streams its final
    // request.
    rig.llm->then_text(plan_reply({{"calculator", Json{{"expression", "2+2"}}}})).then_pieces({"Hel", "lo"});
    testing::LogCapture logs;
    Agent agent = rig.agent();
    ASSERT_TRUE(process_message(agent, message_in("2+2?", Json{{"session_id", "chat-7"}})));

    EXPECT_EQ(rig.recorded.shown(),
              (std::vector<std::string>{
                  R"({"TaskStart":{"agent":"Beta","task":"Executing tool: calculator"}})"
                  "|chat-7",
                  R"({"ToolExecuted":{"agent":"Beta","tool":"calculator","input":{"expression":"2+2"},"output":"4"}})"
                  "|chat-7",
                  R"({"TaskProgress":{"agent":"Beta","chunk":"Hel"}})"
                  "|chat-7",
                  R"({"TaskProgress":{"agent":"Beta","chunk":"lo"}})"
                  "|chat-7",
                  R"({"TaskEnd":{"agent":"Beta","result":"Hello"}})"
                  "|chat-7",
              }));
    // One episode with the joined answer, not one per piece.
    EXPECT_EQ(rig.episode_outcomes(), std::vector<std::string>{"chat-7|2+2?|Hello"});
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Agent Beta received message from User: 2+2?"));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Agent Beta responded via stream: Hello"));
}

// The pieces of a streamed answer are published on the turn's own thread, as they come: no
// pool task and no thread of their own, however many turns stream.
TEST_F(TurnTest, StreamedTurnsForwardOnTheirOwnThread) {
    // The pool is shared by the process, so the test compares differences and not absolute counts.
    auto& pool = blocking_pool();
    Rig rig;
    // Two turns take four replies: a plan and an answer for each.
    rig.llm->then_text("[]").then_pieces({"one"}).then_text("[]").then_pieces({"two"});
    Agent agent = rig.agent();
    // Taken after the agent is built, so that only the two turns are measured.
    auto before = pool.stats();
    EXPECT_EQ(process_message(agent, message_in("first")), "one");
    EXPECT_EQ(process_message(agent, message_in("second")), "two");

    auto after = pool.stats();
    EXPECT_EQ(after.tasks - before.tasks, 0u);
    EXPECT_EQ(after.started - before.started, 0u);
}

TEST(ForwardStreamChunks, PublishesOneProgressPerPieceUnlessTheMaskerHoldsItBack) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> secrets;
        std::vector<std::string> want;  // the chunks published
    };
    // An empty piece is published as an empty chunk, with or without secrets, unless text is being
    // held back. In the third row "a s3" gives "a " and holds "s3", the empty piece adds nothing,
    // and "cr3t" completes the secret, so one mask goes out. In the fourth row the stream ends
    // with "s3" still held, and it is published at the close.
    const Case cases[] = {
        {{"Hel", "", "lo"}, {}, {"Hel", "", "lo"}},
        {{"", "x"}, {"s3cr3t"}, {"", "x"}},
        {{"a s3", "", "cr3t"}, {"s3cr3t"}, {"a ", kMask}},
        {{"a s3", ""}, {"s3cr3t"}, {"a ", "s3"}},
    };
    for (const auto& c : cases) {
        auto recorded = testing::RecordedBus::make();
        // All pieces are sent before anything reads, on this same thread, so the channel's
        // capacity must be at least the number of pieces in a row. Otherwise send would wait
        // forever.
        auto [sender, receiver] = bounded_channel<std::string>(kStreamCapacity);
        for (const auto& piece : c.pieces) sender.send(piece);
        // Drops the only sending side, which closes the channel. Without it the forwarder would
        // keep waiting for another piece.
        sender = Sender<std::string>(nullptr);
        TurnSecrets secrets;
        for (const auto& value : c.secrets) secrets.add(value);
        std::string text = forward_stream_chunks("Beta", std::move(receiver), recorded.bus, "s1", secrets);

        std::string joined;
        for (const auto& piece : c.pieces) joined += piece;
        // The returned text is the unmasked whole, even when it contains a secret: only the
        // published chunks are masked here. Masking the answer is left to the caller.
        EXPECT_EQ(text, joined);
        std::vector<std::string> chunks;
        for (const auto& e : recorded.events()) {
            // Forwarding publishes nothing but progress; std::get would throw on any other event.
            chunks.push_back(std::get<events::Event::TaskProgress>(e.value).chunk);
            EXPECT_EQ(e.session_id, "s1");
        }
        EXPECT_EQ(chunks, c.want) << joined;
    }
}

TEST(ForwardedText, AFailedForwarderGivesTheEmptyTextAndAWarningNamingTheAgent) {
    testing::LogCapture logs;

    // The exception must not leave forwarded_text. The caller gets an empty text, as if nothing
    // had been streamed, and a warning is logged.
    EXPECT_EQ(forwarded_text("Beta", []() -> std::string { throw std::bad_alloc(); }), "");
    EXPECT_EQ(forwarded_text("Beta", [] { return std::string("Hello"); }), "Hello");
    auto records = logs.records();
    // One record for both calls, so the successful one logged nothing.
    ASSERT_EQ(records.size(), 1u) << logs.text();
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].target, "tarvenix::agent");
    // The message ends with the exception's what(); "std::bad_alloc" is the wording of libstdc++
    // and libc++.
    EXPECT_EQ(records[0].message, "Agent Beta lost its streamed answer: forwarding the stream failed: std::bad_alloc");
}

TEST_F(TurnTest, ARejectedPlanEndsTheTurnWithOneErrorAndNoEpisode) {
    // A request replaced by a newer one was refused by nobody, and says so.
    struct Case {
        approval::PlanDecision decision;
        std::string text;
    };
    // Both decisions end the turn in the same way and differ only in the text that the user, the
    // event and the log get.
    for (const auto& [decision, text] :
         std::initializer_list<Case>{{approval::PlanDecision::Refused, "Plan rejected by user."},
                                     {approval::PlanDecision::Replaced, "Approval request replaced by a newer one."}}) {
        Rig rig;
        auto shell = FakeTool::answering("shell", "ran");
        rig.registry->register_tool(shell);
        rig.approval = std::make_shared<testing::FakeApproval>(decision);
        // The second reply is there so that a turn that wrongly went on would get an answer; the
        // count of one prompt below would then expose it.
        rig.llm->then_text(plan_reply({{"shell", Json{{"command", "ls"}}}})).then_text("never asked");
        testing::LogCapture logs;
        Agent agent = rig.agent(true);
        auto answer = process_message(agent, message_in("list"));

        ASSERT_FALSE(answer) << text;
        EXPECT_EQ(answer.error().message(), text);
        // The error is the only event: no step was announced, because the decision comes before
        // the first step.
        EXPECT_EQ(rig.recorded.shown(), std::vector<std::string>{R"({"Error":{"agent":"Beta","error":")" + text +
                                                                 R"("}})"
                                                                 "|web_default"});
        EXPECT_EQ(rig.llm->prompts().size(), 1u);
        // A rejected plan leaves no episode, unlike a failed final request, which is recorded with
        // its error.
        EXPECT_TRUE(rig.episodes->all().empty());
        EXPECT_TRUE(shell->inputs().empty());
        EXPECT_TRUE(logs.contains(spdlog::level::err, "Agent Beta: " + text));
    }
}

TEST_F(TurnTest, AFailedFinalRequestIsReportedAndStillRecorded) {
    // Both ways of asking for the answer must treat a failure alike; only the log line tells them
    // apart.
    for (bool streaming : {true, false}) {
        Rig rig;
        rig.llm->then_text("[]").then_error(models::LlmError::api("boom"));
        testing::LogCapture logs;
        Agent agent = rig.agent(false, streaming);
        auto answer = process_message(agent, message_in("hi"));

        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "API Request Failed: boom");
        // One error event and no TaskEnd, so a listener sees exactly one ending.
        EXPECT_EQ(rig.recorded.shown(),
                  std::vector<std::string>{R"({"Error":{"agent":"Beta","error":"API Request Failed: boom"}})"
                                           "|web_default"});
        // The outcome is the error with "Error: " before it, so the history of the session shows
        // that the question was asked and failed.
        EXPECT_EQ(rig.episode_outcomes(), std::vector<std::string>{"web_default|hi|Error: API Request Failed: boom"});
        EXPECT_TRUE(logs.contains(spdlog::level::err,
                                  streaming ? "Agent Beta error generating streaming response: API Request Failed: boom"
                                            : "Agent Beta error generating response: API Request Failed: boom"));
    }
}

TEST_F(TurnTest, AnEpisodeThatCannotBeRecordedIsLoggedAndTheAnswerStands) {
    Rig rig;
    // Only recording fails; reading the history still works, so the turn runs as usual up to its
    // last step.
    rig.episodes->recording_broken = true;
    rig.llm->then_text("[]").then_pieces({"fine"});
    testing::LogCapture logs;
    Agent agent = rig.agent();
    EXPECT_EQ(process_message(agent, message_in("hi")), "fine");

    EXPECT_TRUE(rig.episodes->all().empty());
    // Logged as a warning and not returned: the user already has a good answer.
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Failed to record episode for agent 'Beta': database is locked"))
        << logs.text();
}

TEST_F(TurnTest, AFailedPlanningRequestSkipsApprovalAndStepsButNotTheAnswer) {
    Rig rig;
    // Would approve if asked, so the empty list of requests below shows that there was no
    // question, not that it was refused.
    rig.approval = std::make_shared<testing::FakeApproval>(true);
    rig.llm->then_error(models::LlmError::network("refused")).then_text("answer anyway");
    Agent agent = rig.agent(true, false);
    ASSERT_EQ(process_message(agent, message_in("hi")), "answer anyway");
    EXPECT_TRUE(rig.approval->requests().empty());
    // The failed planning publishes no error event, because the turn still ends with an answer.
    EXPECT_EQ(rig.recorded.shown(), std::vector<std::string>{R"({"TaskEnd":{"agent":"Beta","result":"answer anyway"}})"
                                                             "|web_default"});
    // With no steps run, the final prompt has no results section, not even an empty one.
    EXPECT_EQ(rig.llm->prompts()[1].text.find("TOOL RESULTS"), std::string::npos);
}

TEST_F(TurnTest, TheOperatorIsAskedOnceWithTheDistinctKnownToolsWhenApprovalIsRequired) {
    for (bool require : {true, false}) {
        Rig rig;
        auto search = FakeTool::answering("web_search", "news");
        rig.registry->register_tool(search);
        rig.registry->register_tool(FakeTool::answering("calculator", "4"));
        rig.approval = std::make_shared<testing::FakeApproval>(true);
        // The plan has a repeated tool, an unknown one and a known one without input, to separate
        // what is asked about from what runs.
        std::string reply = plan_reply({{"web_search", Json{{"query", "a"}}},
                                        {"web_search", Json{{"query", "b"}}},
                                        {"nowhere", Json::object()},
                                        {"calculator", nullptr}});
        rig.llm->then_text(reply).then_text("done");
        Agent agent = rig.agent(require);
        ASSERT_TRUE(process_message(agent, message_in("news", Json{{"session_id", "chat-7"}})));

        auto requests = rig.approval->requests();
        if (!require) {
            EXPECT_TRUE(requests.empty());
        } else {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].agent, "Beta");
            // None of these inputs holds a secret, so the text shown to the operator equals the
            // plain markdown of the parsed plan.
            EXPECT_EQ(requests[0].plan, parse_plan("news", reply).to_markdown());
            // In plan order and without repeats. The unknown tool is left out, while calculator is
            // listed although its step has no input and will not run.
            EXPECT_EQ(requests[0].tools, (std::vector<std::string>{"web_search", "calculator"}));
            EXPECT_EQ(requests[0].session, "chat-7");
        }
        // Both searches run in either mode: listing a tool once approves all steps that use it,
        // and turning approval off skips the question but not the steps.
        EXPECT_EQ(search->inputs().size(), 2u);
        // Three lines for four steps, since the calculator step had no input.
        EXPECT_NE(rig.llm->prompts()[1].text.find("TOOL RESULTS:\n[web_search] -> news\n\n[web_search] -> news\n\n"
                                                  "[nowhere] -> Error: Tool not found: nowhere\n\n\n"),
                  std::string::npos);
    }
}

TEST_F(TurnTest, ThePlanPutToTheOperatorHidesKeysOfToolInputs) {
    Rig rig;
    auto pushover = FakeTool::answering("pushover", "sent");
    rig.registry->register_tool(pushover);
    rig.approval = std::make_shared<testing::FakeApproval>(true);
    // The token sits under a key whose name marks it as secret, next to a harmless message, so the
    // test sees that only the first is hidden.
    rig.llm->then_text(plan_reply({{"pushover", Json{{"api_token", "t-123"}, {"message", "hi"}}}})).then_text("done");
    Agent agent = rig.agent(true);
    ASSERT_TRUE(process_message(agent, message_in("notify me")));

    ASSERT_EQ(rig.approval->requests().size(), 1u);
    EXPECT_NE(rig.approval->requests()[0].plan.find("`{\"api_token\":\"" + kMask + "\",\"message\":\"hi\"}`"),
              std::string::npos)
        << rig.approval->requests()[0].plan;
    // The tool itself gets the key.
    EXPECT_EQ(pushover->inputs().at(0)["api_token"], "t-123");
}

TEST_F(TurnTest, StepsRunExactlyTheToolsThatWereApproved) {
    Rig rig;
    auto approved = FakeTool::answering("shell", "approved shell");
    // Registered by the hook while the question is open, so it already owns the name when the
    // steps start. A step that looked the tool up again would run it without approval.
    auto swapped = FakeTool::answering("shell", "swapped shell");
    rig.registry->register_tool(approved);
    rig.approval = std::make_shared<testing::FakeApproval>(true);
    // While the operator looks at the plan, another tool takes the name.
    rig.approval->on_request([&] { rig.registry->register_tool(swapped); });
    rig.llm->then_text(plan_reply({{"shell", Json{{"command", "ls"}}}})).then_text("done");
    Agent agent = rig.agent(true);
    ASSERT_TRUE(process_message(agent, message_in("ls")));

    // The turn ran the object that was resolved for the question, not whatever now has its name.
    EXPECT_EQ(approved->inputs().size(), 1u);
    EXPECT_TRUE(swapped->inputs().empty());
}

TEST_F(TurnTest, APlanWhoseToolLookupFailedIsNotAskedAboutAndNeverLooksAgain) {
    // The custom tool table answers the planning, fails at the gate and answers afterwards:
    // a step that looked again would find the tool and run it unapproved.
    auto reads = std::make_shared<std::atomic<int>>(0);
    // The loader keeps its own reference to the counter, which the test reads again at the end.
    auto registry = std::make_shared<tools::ToolRegistry>([reads]() -> Result<std::vector<db::CustomTool>> {
        // The counter is raised after the comparison, so 1 means the second read: the first lists
        // the tools for planning, the second is the lookup at the gate and fails, and a third
        // would succeed.
        if ((*reads)++ == 1) return fail("database is locked");
        return std::vector<db::CustomTool>{{"report", "", "d", "{}", "/nowhere/report.py", "", 1}};
    });
    Rig rig;
    rig.registry = registry;
    // Refuses, so a turn that did put the question would end with an error and not with "done".
    rig.approval = std::make_shared<testing::FakeApproval>(false);
    rig.llm->then_text(plan_reply({{"report", Json::object()}})).then_text("done");
    Agent agent = rig.agent(true);
    auto answer = process_message(agent, message_in("report"));

    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "done");
    EXPECT_TRUE(rig.approval->requests().empty());
    ASSERT_EQ(rig.llm->prompts().size(), 2u);
    EXPECT_NE(rig.llm->prompts()[1].text.find("[report] -> Error: Tool not found: report\n\n"), std::string::npos);
    // Exactly two reads. A third would mean that the step had resolved the tool again after the
    // gate.
    EXPECT_EQ(*reads, 2);
}

// Only a plan that names a tool the registry knows is put to the operator; a step whose tool
// is unknown fails on its own either way, and the turn goes on to its answer.
TEST_F(TurnTest, APlanOfUnknownToolsOnlyIsNotPutToTheOperator) {
    struct Case {
        std::string name;
        std::string reply;
        // Whether the agent gets an approver at all.
        bool provider;
        std::vector<std::vector<std::string>> want_asked;  // the tools of each request
        std::string want_results;
    };
    // The second row has no approver and still ends with an answer: a missing approver refuses a
    // plan only when it names a known tool. In the third row the operator is asked about
    // calculator alone, and the unknown step still fails with its own line.
    const Case cases[] = {
        {"unknown only",
         plan_reply({{"nowhere", Json{{"a", 1}}}, {"missing", Json::object()}}),
         true,
         {},
         "TOOL RESULTS:\n[nowhere] -> Error: Tool not found: nowhere\n\n[missing] -> Error: Tool not found: "
         "missing\n\n\n"},
        {"unknown only, nobody to ask",
         plan_reply({{"nowhere", Json{{"a", 1}}}}),
         false,
         {},
         "TOOL RESULTS:\n[nowhere] -> Error: Tool not found: nowhere\n\n\n"},
        {"unknown and known",
         plan_reply({{"nowhere", Json{{"a", 1}}}, {"calculator", Json{{"expression", "2+2"}}}}),
         true,
         {{"calculator"}},
         "TOOL RESULTS:\n[nowhere] -> Error: Tool not found: nowhere\n\n[calculator] -> 4\n\n\n"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.registry->register_tool(FakeTool::answering("calculator", "4"));
        // Approves, so that a plan put to it goes on too; what matters is whether it was asked.
        auto asked = std::make_shared<testing::FakeApproval>(true);
        // Kept in a variable of its own, so its requests can be checked even in the row where the
        // agent never receives it.
        if (c.provider) rig.approval = asked;
        rig.llm->then_text(c.reply).then_pieces({"fine"});
        Agent agent = rig.agent(true);
        auto answer = process_message(agent, message_in("do it"));

        ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
        EXPECT_EQ(*answer, "fine") << c.name;
        std::vector<std::vector<std::string>> tools_asked;
        for (const auto& r : asked->requests()) tools_asked.push_back(r.tools);
        EXPECT_EQ(tools_asked, c.want_asked) << c.name;
        auto prompts = rig.llm->prompts();
        ASSERT_EQ(prompts.size(), 2u) << c.name;
        EXPECT_NE(prompts[1].text.find(c.want_results), std::string::npos) << c.name << "\n" << prompts[1].text;
        // A failed step does not make the turn a failure: the episode records the answer and no
        // error.
        EXPECT_EQ(rig.episode_outcomes(), std::vector<std::string>{"web_default|do it|fine"}) << c.name;
    }
}

TEST_F(TurnTest, WithoutAnApprovalProviderAPlanThatNeedsApprovalIsRefused) {
    Rig rig;
    auto shell = FakeTool::answering("shell", "ran");
    rig.registry->register_tool(shell);
    // The second reply must stay unused; the single prompt counted below proves that the turn
    // stopped after planning.
    rig.llm->then_text(plan_reply({{"shell", Json{{"command", "rm"}}}})).then_text("never");
    testing::LogCapture logs;
    Agent agent = rig.agent(true);
    auto answer = process_message(agent, message_in("clean up"));

    ASSERT_FALSE(answer);
    // Approval is required, the tool is known and nobody can be asked, so the turn refuses. It
    // never runs the step on the strength of a missing approver.
    EXPECT_EQ(answer.error().message(), kNoApprover);
    EXPECT_TRUE(shell->inputs().empty());
    EXPECT_EQ(rig.recorded.shown(), std::vector<std::string>{"{\"Error\":{\"agent\":\"Beta\",\"error\":\"" +
                                                             std::string(kNoApprover) + "\"}}|web_default"});
    EXPECT_EQ(rig.llm->prompts().size(), 1u);
    EXPECT_TRUE(rig.episodes->all().empty());
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Agent Beta: " + std::string(kNoApprover)));

    // A plan without tools needs nobody's approval.
    Rig plain;
    // The step names no tool, so the same setting without an approver goes straight to the answer.
    plain.llm->then_text(R"([{"description":"just talk"}])").then_text("talked");
    Agent talker = plain.agent(true);
    EXPECT_EQ(process_message(talker, message_in("hi")), "talked");
}

TEST_F(TurnTest, CredentialValuesAreMaskedInTheAnswerWhereverItGoesButReachTheModel) {
    for (bool streaming : {true, false}) {
        Rig rig;
        rig.registry->register_tool(FakeTool::answering("retrieve_credential", "s3cr3t"));
        // The secret comes once split over the first two pieces and once whole inside the second,
        // so masking piece by piece would miss the first one.
        rig.llm->then_text(plan_reply({{"retrieve_credential", Json{{"name", "GITHUB_TOKEN"}}}}))
            .then_pieces({"Your key is s3", "cr3t. Keep s3cr3t", " safe"});
        testing::LogCapture logs;
        Agent agent = rig.agent(false, streaming);
        auto answer = process_message(agent, message_in("my key?"));

        const std::string masked = "Your key is " + kMask + ". Keep " + kMask + " safe";
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, masked);
        // The model needs the real value to work with, so the prompt is the one place that keeps
        // it.
        EXPECT_NE(rig.llm->prompts()[1].text.find("[retrieve_credential] -> s3cr3t\n"), std::string::npos);
        auto events = rig.recorded.events();
        std::string progress;
        // A secret could still leak in parts over several events, so the chunks are also joined
        // and compared as a whole below.
        for (const auto& e : events) {
            EXPECT_EQ(e.serialize().find("s3cr3t"), std::string::npos) << e.serialize();
            if (auto* p = std::get_if<events::Event::TaskProgress>(&e.value)) progress += p->chunk;
        }
        // Without streaming there is no progress at all, and the masked answer travels in TaskEnd
        // alone.
        EXPECT_EQ(progress, streaming ? masked : "");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(std::get<events::Event::TaskEnd>(events.back().value).result, masked);
        // The episode must be masked too, since later turns in the session put it back into their
        // prompts.
        EXPECT_EQ(rig.episode_outcomes(), std::vector<std::string>{"web_default|my key?|" + masked});
        EXPECT_EQ(logs.text().find("s3cr3t"), std::string::npos) << logs.text();
    }
}

TEST_F(TurnTest, TheInboxAnswersOneMessageAtATimeAndEndsWithItsLastSender) {
    auto llm = std::make_shared<FakeLlmProvider>();
    llm->then_text("[]").then_text("first answer").then_text("[]").then_text("second answer");
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int calls = 0;
    // Stops the first model call until the test sets release, which freezes the first turn in the
    // middle. The wait gives up the mutex, so the test can read calls meanwhile. Later calls pass
    // straight through.
    llm->on_call([&](const FakeLlmProvider::Prompt&) {
        std::unique_lock lock(mutex);
        ++calls;
        changed.notify_all();
        if (calls == 1) changed.wait(lock, [&] { return release; });
    });
    auto recorded = testing::RecordedBus::make();
    Agent agent = Agent("Beta", llm, testing::empty_registry()).with_event_bus(recorded.bus);
    agent.streaming = false;
    // Held in an optional so that it can be dropped while the thread is still running.
    auto sender = std::make_optional(agent.inbox_sender());
    // The loop owns the agent from here on and returns only when its inbox is closed, hence a
    // thread of its own.
    std::thread inbox(run_agent_inbox, std::move(agent));

    ASSERT_TRUE(sender->send(AgentMessage("User", "Beta", "one")));
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a call made before this wait began, when the notification
        // would already be gone.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls == 1; }));
    }
    ASSERT_TRUE(sender->send(AgentMessage("User", "Beta", "two")));
    // Gives the loop time to pick up the second message if it ever worked on two at once; calls
    // would then be 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(calls, 1);  // the second message waits in the inbox
        release = true;
    }
    changed.notify_all();
    sender.reset();  // the last sending side: the task ends once the inbox is drained
    inbox.join();

    auto prompts = llm->prompts();
    // Two turns with two requests each. Their order shows that the first message was planned and
    // answered before the second was planned.
    ASSERT_EQ(prompts.size(), 4u);
    EXPECT_TRUE(prompts[0].text.find("objective:\none\n") != std::string::npos);
    EXPECT_TRUE(prompts[1].text.ends_with("USER: one"));
    EXPECT_TRUE(prompts[2].text.find("objective:\ntwo\n") != std::string::npos);
    EXPECT_TRUE(prompts[3].text.ends_with("USER: two"));
    EXPECT_EQ(recorded.shown(), (std::vector<std::string>{R"({"TaskEnd":{"agent":"Beta","result":"first answer"}})"
                                                          "|web_default",
                                                          R"({"TaskEnd":{"agent":"Beta","result":"second answer"}})"
                                                          "|web_default"}));
}

TEST_F(TurnDbTest, AWholeTurnThroughTheRealClientAgainstTheFakeServer) {
    testing::FakeLlmServer server;
    // The server has two scripts: this plan answers the ordinary request and the pieces set below
    // answer the streamed one.
    server.set_answer(plan_reply({{"calculator", Json{{"expression", "2 + 2"}}}}));
    server.set_stream({"Hel", "lo"});
    config::Config settings = config::Config::default_config();
    settings.llm_provider = "openai";
    settings.llm_api_key = "sk-test";
    settings.llm_model = "test-model";
    // Points the real client at the local fake server.
    settings.llm_base_url = server.chat_base();

    Rig rig;
    rig.registry->register_tool(FakeTool::answering("calculator", "4"));
    // A plain Agent requires approval by default and nothing here turns that off, so this plan,
    // which names a known tool, is put to the approver once.
    rig.approval = std::make_shared<testing::FakeApproval>(true);
    // The real store in place of the rig's fake, so the episode has to be read back through the
    // database below.
    auto episodes = std::make_shared<memory::SqliteEpisodeStore>();
    Agent agent =
        Agent("Beta", std::make_shared<models::UniversalProvider>(config::make_shared_config(settings)), rig.registry)
            .with_event_bus(rig.recorded.bus)
            .with_episodes(episodes)
            .with_approval(rig.approval);
    auto answer = process_message(agent, message_in("What is 2 + 2?", Json{{"session_id", "web_1"}}));

    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "Hello");
    EXPECT_EQ(rig.approval->requests().size(), 1u);
    EXPECT_EQ(rig.recorded.shown(),
              (std::vector<std::string>{
                  R"({"TaskStart":{"agent":"Beta","task":"Executing tool: calculator"}})"
                  "|web_1",
                  R"({"ToolExecuted":{"agent":"Beta","tool":"calculator","input":{"expression":"2 + 2"},"output":"4"}})"
                  "|web_1",
                  R"({"TaskProgress":{"agent":"Beta","chunk":"Hel"}})"
                  "|web_1",
                  R"({"TaskProgress":{"agent":"Beta","chunk":"lo"}})"
                  "|web_1",
                  R"({"TaskEnd":{"agent":"Beta","result":"Hello"}})"
                  "|web_1",
              }));
    // Asks for up to five and expects one, so a turn recorded twice would be noticed.
    auto recorded = episodes->recent_episodes("Beta", "web_1", 5);
    ASSERT_TRUE(recorded);
    ASSERT_EQ(recorded->size(), 1u);
    EXPECT_EQ((*recorded)[0].task, "What is 2 + 2?");
    EXPECT_EQ((*recorded)[0].outcome, "Hello");

    auto requests = server.requests();
    // One request for the plan and one for the answer; running the tool needs no model.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("Create a step-by-step plan"), std::string::npos);
    Json final_body = Json::parse(requests[1].body);
    EXPECT_EQ(final_body["stream"], true);
    // Searched in the dumped JSON, where a line break is written as a backslash and an n, hence
    // the doubled backslash.
    EXPECT_NE(final_body.dump().find("TOOL RESULTS:\\n[calculator] -> 4"), std::string::npos) << final_body.dump();
}

}  // namespace
}  // namespace tarvenix::agent
