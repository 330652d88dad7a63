/*
 * Runs plans through run_plan_steps with fake tools and checks its outlets: the returned text
 * meant for the model, the events on the bus and the log. A step with both a tool and an input
 * goes through announcing, lookup, input check, adding the calling agent's name and the call, and
 * adds one line to the text whatever happens. The caller's TurnSecrets is shared state: steps add
 * credential values to it, and those values are then masked in events and logs but not in the
 * text.
 */
#include "agent/step_runner.h"

#include <gtest/gtest.h>

#include "agent/agent_kit.h"
#include "common/secret_mask.h"
#include "fakes/fake_llm_provider.h"
#include "fakes/fake_tool.h"
#include "support/log_capture.h"
#include "support/secret_mask_text.h"

namespace tarvenix::agent {
namespace {

using Json = nlohmann::json;
using testing::FakeTool;

using tarvenix::testing::kMask;

// The agent holds the same registry pointer as the fixture, so a tool registered or replaced after
// agent() is seen by the steps as well. The secrets live here because the runner fills them and a
// test reads them afterwards.
struct Fixture {
    std::shared_ptr<tools::ToolRegistry> registry = testing::empty_registry();
    testing::RecordedBus recorded = testing::RecordedBus::make();
    TurnSecrets secrets;

    Agent agent(bool with_bus = true) {
        Agent a("Beta", std::make_shared<testing::FakeLlmProvider>(), registry);
        if (with_bus) return std::move(a).with_event_bus(recorded.bus);
        return a;
    }
};

TEST(StepRunner, RunsStepsInOrderAndTurnsEveryFailureIntoItsLine) {
    Fixture f;
    // The schema requires "text" and allows nothing else, so the tool's function can read
    // in["text"] without checking.
    auto echo = std::make_shared<FakeTool>(
        "echo", Json::parse(R"({"type":"object","required":["text"],"additionalProperties":false,
                               "properties":{"text":{"type":"string"}}})"),
        [](const Json& in) -> Result<std::string> { return in["text"].get<std::string>(); });
    f.registry->register_tool(echo);
    f.registry->register_tool(FakeTool::failing("broken", "disk full"));
    f.registry->register_tool(FakeTool::answering("quiet", "", Json::object()));

    Plan plan("objective");
    // This step has no tool and the next one no input. Either gap means there is nothing to run,
    // so neither leaves a line or an event.
    plan.add_step("no tool", std::nullopt, Json{{"text", "x"}}, "");
    plan.add_step("no input", "echo", std::nullopt, "");
    plan.add_step("fails", "broken", Json::object(), "");
    plan.add_step("missing", "nowhere", Json::object(), "");
    plan.add_step("violates", "echo", Json::object(), "");
    // The plan itself carries _agent_context here. The check sees the input as planned, and the
    // strict schema rejects the extra property.
    plan.add_step("runs", "echo", Json{{"text", "hi"}, {"_agent_context", "Gamma"}}, "");
    // The schema {} accepts any input, even an array. An array has no place for the agent's name,
    // and the event shows it unchanged as [1].
    plan.add_step("empty result", "quiet", Json::array({1}), "");

    auto agent = f.agent();
    std::string text = run_plan_steps(agent, plan, "s1", f.secrets);

    // Seven steps give five lines, each closed by a blank line. A failure is a line like any other
    // and does not stop the steps after it, and an empty result still leaves "[quiet] -> ".
    EXPECT_EQ(text,
              "[broken] -> Error: disk full\n\n"
              "[nowhere] -> Error: Tool not found: nowhere\n\n"
              "[echo] -> Error: Invalid input for tool echo: [\"Missing required property 'text'.\"]\n\n"
              "[echo] -> Error: Invalid input for tool echo: [\"Object contains a property that could not be "
              "validated using 'properties' or 'additionalProperties' constraints: '_agent_context'.\"]\n\n"
              "[quiet] -> \n\n");
    // Only steps that ran are announced; only successes are reported; every event carries
    // the turn's session.
    EXPECT_EQ(f.recorded.shown(), (std::vector<std::string>{
                                      R"({"TaskStart":{"agent":"Beta","task":"Executing tool: broken"}})"
                                      "|s1",
                                      R"({"TaskStart":{"agent":"Beta","task":"Executing tool: nowhere"}})"
                                      "|s1",
                                      R"({"TaskStart":{"agent":"Beta","task":"Executing tool: echo"}})"
                                      "|s1",
                                      R"({"TaskStart":{"agent":"Beta","task":"Executing tool: echo"}})"
                                      "|s1",
                                      R"({"TaskStart":{"agent":"Beta","task":"Executing tool: quiet"}})"
                                      "|s1",
                                      R"({"ToolExecuted":{"agent":"Beta","tool":"quiet","input":[1],"output":""}})"
                                      "|s1",
                                  }));
    // Both echo steps failed the input check, so the tool itself was never called.
    EXPECT_TRUE(echo->inputs().empty());
}

TEST(StepRunner, AddsTheCallingAgentAfterTheCheckAndReportsTheInputAsPlanned) {
    Fixture f;
    // Forbids unknown properties, yet the tool is later seen to receive _agent_context. That works
    // only if the name is added after the check.
    auto strict = FakeTool::answering(
        "strict", "done",
        Json::parse(R"({"type":"object","additionalProperties":false,"properties":{"q":{"type":"string"}}})"));
    auto open = FakeTool::answering("open", "done too", Json::object());
    f.registry->register_tool(strict);
    f.registry->register_tool(open);
    Plan plan("o");
    plan.add_step("", "strict", Json{{"q", "a"}}, "");
    // The plan claims to act for Gamma. The open schema lets that through, and the runner then
    // overwrites it with the real agent, Beta.
    plan.add_step("", "open", Json{{"_agent_context", "Gamma"}, {"b", 1}}, "");

    testing::LogCapture logs;
    auto agent = f.agent();
    EXPECT_EQ(run_plan_steps(agent, plan, "", f.secrets), "[strict] -> done\n\n[open] -> done too\n\n");
    EXPECT_EQ(strict->inputs(), std::vector<Json>{Json({{"q", "a"}, {"_agent_context", "Beta"}})});
    EXPECT_EQ(open->inputs(), std::vector<Json>{Json({{"b", 1}, {"_agent_context", "Beta"}})});
    auto events = f.recorded.events();
    // Two steps with a start and a result each, so index 3 is the result of the second step. It
    // shows the input as planned, Gamma included, and not what the tool received.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(
        events[3].serialize(),
        R"({"ToolExecuted":{"agent":"Beta","tool":"open","input":{"_agent_context":"Gamma","b":1},"output":"done too"}})");
    EXPECT_TRUE(logs.contains(spdlog::level::info,
                              R"(Agent Beta executing tool: open with input {"_agent_context":"Gamma","b":1})"));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Tool open succeeded"));
}

TEST(StepRunner, WithoutABusTheLinesAreTheSame) {
    Fixture f;
    f.registry->register_tool(FakeTool::answering("t", "r"));
    Plan plan("o");
    plan.add_step("", "t", Json::object(), "");
    plan.add_step("", "gone", Json::object(), "");
    // No event bus this time: the lines must not depend on somebody listening.
    auto agent = f.agent(false);
    EXPECT_EQ(run_plan_steps(agent, plan, "", f.secrets), "[t] -> r\n\n[gone] -> Error: Tool not found: gone\n\n");
    EXPECT_EQ(run_plan_steps(agent, Plan("nothing"), "", f.secrets), "");
}

TEST(StepRunner, SecretsStayOutOfEventsAndLogsButReachTheModel) {
    Fixture f;
    // The output of this tool counts as secret from here on, which is why the two steps after it
    // repeat the value.
    f.registry->register_tool(FakeTool::answering("retrieve_credential", "s3cr3t-value"));
    f.registry->register_tool(FakeTool::answering("shell", "printed s3cr3t-value here"));
    f.registry->register_tool(FakeTool::failing("http_request", "rejected key s3cr3t-value"));
    f.registry->register_tool(FakeTool::answering("pushover", "sent"));
    Plan plan("o");
    plan.add_step("", "retrieve_credential", Json{{"name", "GITHUB_TOKEN"}}, "");
    plan.add_step("", "shell", Json{{"command", "echo"}}, "");
    plan.add_step("", "http_request", Json{{"url", "http://x"}, {"headers", {{"Authorization", "Bearer abc"}}}}, "");
    // Masking by key name applies at any depth, whatever the case of the letters and whatever the
    // type: "Password" inside an array and the number 7 under "token" are both hidden.
    plan.add_step("", "pushover",
                  Json{{"user_key", "u1"},
                       {"api_token", "t1"},
                       {"message", "m"},
                       {"nested", Json::array({Json{{"Password", "p"}, {"token", 7}, {"api_key", "k"}}})}},
                  "");

    testing::LogCapture logs;
    auto agent = f.agent();
    std::string text = run_plan_steps(agent, plan, "", f.secrets);

    // The text goes to the model and keeps the values as they are; only events and logs are
    // masked.
    EXPECT_EQ(text,
              "[retrieve_credential] -> s3cr3t-value\n\n"
              "[shell] -> printed s3cr3t-value here\n\n"
              "[http_request] -> Error: rejected key s3cr3t-value\n\n"
              "[pushover] -> sent\n\n");
    auto events = f.recorded.events();
    // Four starts and three results, since the failed http_request reports none. The order is
    // start, result, start, result, start, start, result, so the results stand at 1, 3 and 6.
    ASSERT_EQ(events.size(), 7u);
    // std::get throws when the event at that index is of another kind, so a shifted order fails
    // the test at once.
    auto executed = [&](size_t i) { return std::get<events::Event::ToolExecuted>(events[i].value); };
    EXPECT_EQ(executed(1).output, kMask);
    // The name of a credential is not secret, so the input under "name" stays readable.
    EXPECT_EQ(executed(1).input, Json({{"name", "GITHUB_TOKEN"}}));
    EXPECT_EQ(executed(3).output, "printed " + kMask + " here");
    EXPECT_EQ(executed(6).input,
              Json({{"user_key", kMask},
                    {"api_token", kMask},
                    {"message", "m"},
                    {"nested", Json::array({Json{{"Password", kMask}, {"token", kMask}, {"api_key", kMask}}})}}));

    std::string logged = logs.text();
    // The one-letter values are looked for with their quotes, since a bare p or k would turn up in
    // ordinary words.
    for (const char* secret : {"s3cr3t-value", "Bearer abc", "u1", "t1", "\"p\"", "\"k\""}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
    }
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Tool http_request failed: rejected key " + kMask));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "\"Authorization\":\"" + kMask + "\""));
    // The value stays in the caller's set after the run, so the same set can mask the answer
    // later.
    EXPECT_EQ(f.secrets.mask("x s3cr3t-value y"), "x " + kMask + " y");
}

TEST(StepRunner, ApprovedStepsRunExactlyTheToolsResolvedAtTheGate) {
    Fixture f;
    auto approved_tool = FakeTool::answering("calc", "approved version");
    f.registry->register_tool(approved_tool);
    Plan plan("o");
    plan.add_step("", "calc", Json::object(), "");
    plan.add_step("", "late", Json::object(), "");
    // One entry per step, in step order, resolved as the approval gate would do it. A tool unknown
    // at that moment is a null entry.
    ApprovedTools approved = {f.registry->get("calc"), f.registry->get("late")};
    ASSERT_EQ(approved[1], nullptr);

    // After the gate, the registry changes under the same names.
    f.registry->register_tool(FakeTool::answering("calc", "swapped version"));
    f.registry->register_tool(FakeTool::answering("late", "appeared later"));

    auto agent = f.agent();
    // With the list given, names are not looked up again: the replaced tool does not run, and the
    // null entry stays "not found" although a tool of that name exists by now.
    EXPECT_EQ(run_plan_steps(agent, plan, "", f.secrets, &approved),
              "[calc] -> approved version\n\n[late] -> Error: Tool not found: late\n\n");
    // Without the list, each name is resolved when its step runs, so the same plan reaches the new
    // tools.
    EXPECT_EQ(run_plan_steps(agent, plan, "", f.secrets), "[calc] -> swapped version\n\n[late] -> appeared later\n\n");
}

}  // namespace
}  // namespace tarvenix::agent
