/*
 * Pins down how a model's reply becomes a Plan, how a Plan is rendered as markdown and how the
 * planning prompt is put together. The parser tests flatten each step with show() and compare it
 * with a table of replies. The prompt tests run registry definitions through tool_list_text and
 * then planning_prompt, and one of them compares the whole text with a data file, so a change of
 * wording has to be made in both places.
 */
#include "agent/plan.h"


#include <gtest/gtest.h>

#include "db/custom_tools.h"
#include "fakes/fake_tool.h"
#include "tools/tool_registry.h"
#include "support/test_data.h"

namespace tarvenix::agent {
namespace {

using Json = nlohmann::json;
using testing::test_data;

// A step in a compact form for comparison: description | tool or - | input or - | expected.
std::string show(const PlanStep& s) {
    // The prefix "tool=" keeps an empty tool name apart from no tool: an empty name shows as
    // "tool=" and a missing one as "-". The input is dumped as JSON, so a text input shows with
    // its quotes and object keys come out sorted.
    return s.description + " | " + (s.tool_to_use ? "tool=" + *s.tool_to_use : "-") + " | " +
           (s.tool_input ? s.tool_input->dump() : "-") + " | " + s.expected_outcome;
}

std::vector<std::string> show(const Plan& plan) {
    std::vector<std::string> out;
    for (const auto& s : plan.steps) out.push_back(show(s));
    return out;
}

TEST(PlanParser, EveryReplyFormGivesTheDocumentedPlan) {
    // A reply that is not a plan becomes a single step: the whole reply is the description, there
    // is no tool or input, and the outcome is "Completed plan". A parsed step without an outcome
    // gets "Completed step" instead, so the ending tells which path a reply took.
    const std::string fallback_suffix = " | - | - | Completed plan";
    struct Case {
        std::string name;
        std::string reply;
        std::vector<std::string> want;  // empty string entries are literal
    };
    // Has all four main keys, so the rows that only change the wrapping around it expect the same
    // line.
    const std::string one = R"([{"description":"d","tool_to_use":"t","tool_input":{"q":1},"expected_outcome":"e"}])";
    // The first rows vary the wrapping: white space is trimmed, Unicode spaces included, and a
    // fence counts when it is closed and labelled json in lower case or not at all. The middle
    // rows are replies that fall back. The last rows take the keys one by one: an alternative key
    // is read only when the main key is absent, so a null or a wrong type still hides it. For
    // example {"description":null,"action":"act"} gives an empty description, and an
    // expected_outcome of 3 gives "Completed step" although "outcome" is there.
    std::vector<Case> cases = {
        {"empty array", "[]", {}},
        {"bare array with white space around", " \n\t" + one + "\u00a0\u2003\n", {"d | tool=t | {\"q\":1} | e"}},
        {"json fence with prose around", "Here:\n```json\n" + one + "\n```\nDone.", {"d | tool=t | {\"q\":1} | e"}},
        {"plain fence", "```\n" + one + "\n```", {"d | tool=t | {\"q\":1} | e"}},
        {"first json fence wins over an earlier plain one",
         "```\nnot json\n```\n```json\n[{\"description\":\"second\"}]\n```",
         {"second | - | - | Completed step"}},
        {"first of two plain fences",
         "```\n[{\"description\":\"a\"}]\n```\n```\n[{\"description\":\"b\"}]\n```",
         {"a | - | - | Completed step"}},
        {"fence labelled JSON in capitals", "```JSON\n[]\n```", {"```JSON\n[]\n```" + fallback_suffix}},
        {"fence labelled with another word", "```python\n[]\n```", {"```python\n[]\n```" + fallback_suffix}},
        {"json fence never closed", "```json\n[]", {"```json\n[]" + fallback_suffix}},
        {"array followed by text", "[] and more", {"[] and more" + fallback_suffix}},
        {"prose before an array", "Plan: []", {"Plan: []" + fallback_suffix}},
        {"an object", "{\"description\":\"x\"}", {"{\"description\":\"x\"}" + fallback_suffix}},
        {"a string", "\"x\"", {"\"x\"" + fallback_suffix}},
        {"a number", "42", {"42" + fallback_suffix}},
        {"garbage", "I cannot help with that.", {"I cannot help with that." + fallback_suffix}},
        {"empty reply", "", {fallback_suffix}},
        {"untrimmed reply kept whole in the fallback", "  nope\n", {"  nope\n" + fallback_suffix}},
        {"non-objects skipped", R"([1, "x", {"description":"only"}, null, []])", {"only | - | - | Completed step"}},
        {"action when description is missing", R"([{"action":"act"}])", {"act | - | - | Completed step"}},
        {"description wins over action",
         R"([{"description":"desc","action":"act"}])",
         {"desc | - | - | Completed step"}},
        {"description null gives empty, not action",
         R"([{"description":null,"action":"act"}])",
         {" | - | - | Completed step"}},
        {"tool when tool_to_use is missing", R"([{"tool":"calc"}])", {" | tool=calc | - | Completed step"}},
        {"tool_to_use null hides tool", R"([{"tool_to_use":null,"tool":"calc"}])", {" | - | - | Completed step"}},
        {"tool_to_use empty text is a name", R"([{"tool_to_use":""}])", {" | tool= | - | Completed step"}},
        {"tool_to_use not a text", R"([{"tool_to_use":5}])", {" | - | - | Completed step"}},
        {"tool_input null gives no input",
         R"([{"tool_to_use":"t","tool_input":null}])",
         {" | tool=t | - | Completed step"}},
        {"tool_input a string", R"([{"tool_input":"raw"}])", {" | - | \"raw\" | Completed step"}},
        {"no alternative key for the input", R"([{"input":{"a":1}}])", {" | - | - | Completed step"}},
        {"expected_outcome a number", R"([{"expected_outcome":3,"outcome":"o"}])", {" | - | - | Completed step"}},
        {"outcome when expected_outcome is missing", R"([{"outcome":"o"}])", {" | - | - | o"}},
        {"expected_outcome empty text", R"([{"expected_outcome":""}])", {" | - | - | "}},
    };
    for (const auto& c : cases) {
        // The objective is the first argument and is never taken from the reply. The same word is
        // used for all rows, the fallback ones included.
        Plan plan = parse_plan("objective", c.reply);
        EXPECT_EQ(plan.objective, "objective") << c.name;
        EXPECT_EQ(show(plan), c.want) << c.name;
    }
}

TEST(PlanMarkdown, RendersStepsToolsInputsAndExpectations) {
    Plan example("Italy Prime Minister news");
    example.add_step("Search the web for Italy Prime Minister news", "web_search",
                     Json{{"query", "Italy Prime Minister news"}}, "Found latest news");
    EXPECT_EQ(example.to_markdown(),
              "**Objective:** Italy Prime Minister news\n\n"
              "1. **Search the web for Italy Prime Minister news**\n"
              "   - Tool: `web_search`\n"
              "   - Tool Input: `{\"query\":\"Italy Prime Minister news\"}`\n"
              "   - Expected: Found latest news\n");

    // A plan without steps is just its heading with the blank line that follows it.
    EXPECT_EQ(Plan("nothing to do").to_markdown(), "**Objective:** nothing to do\n\n");

    Plan mixed("mixed");
    // An input without a tool is left out of the markdown altogether, so the step shows its
    // expectation only.
    mixed.add_step("input without tool", std::nullopt, Json{{"x", 1}}, "e1");
    mixed.add_step("tool without input", "calc", std::nullopt, "e2");
    // The keys are written b before a and rendered a before b, because nlohmann's default object
    // keeps them sorted. Markdown inside a description is not escaped, hence the three asterisks
    // in a row at the end of that line.
    mixed.add_step("sorted *raw*", "t", Json::parse(R"({"b":1,"a":[true,null]})"), "e3");
    EXPECT_EQ(mixed.to_markdown(),
              "**Objective:** mixed\n\n"
              "1. **input without tool**\n"
              "   - Expected: e1\n"
              "2. **tool without input**\n"
              "   - Tool: `calc`\n"
              "   - Expected: e2\n"
              "3. **sorted *raw***\n"
              "   - Tool: `t`\n"
              "   - Tool Input: `{\"a\":[true,null],\"b\":1}`\n"
              "   - Expected: e3\n");
}

TEST(PlanningPrompt, MatchesTheFixedTextWithToolsAndCustomRows) {
    // The rows vary the fields that could upset the prompt: braces in a description, a schema that
    // is not JSON, empty names, and 1, 0 and 2 in the last field. What the prompt makes of each
    // row is fixed by planning_prompt.txt.
    std::vector<db::CustomTool> rows = {
        {"custom_1", "Shown name", "Stored tool {x}", "not json", "/x.py", "op", 1},
        {"custom_off", "", "disabled", "{}", "", "", 0},
        {"custom_two", "", "enabled only at 1", "{}", "", "", 2},
    };
    // The loader holds rows by reference and copies them on each call, so rows has to outlive the
    // registry.
    tools::ToolRegistry registry([&] { return Result<std::vector<db::CustomTool>>(rows); });
    auto adder = testing::FakeTool::answering(
        "adder", "5",
        Json::parse(
            R"({"type":"object","required":["a","b"],"properties":{"b":{"type":"number"},"a":{"type":"number"}}})"));
    adder->set_description("Adds two numbers.");
    registry.register_tool(adder);

    // The memory text is passed as the second argument, the context, with its own heading and
    // closing blank line.
    std::string prompt =
        planning_prompt("Add 2 and 3", "RELEVANT KNOWLEDGE (LONG-TERM MEMORY):\n1. The user likes sums\n\n",
                        tool_list_text(registry.tool_definitions()));
    EXPECT_EQ(prompt, test_data("planning_prompt.txt"));
}

// A failing custom tool loader yields an empty list and no error, so planning can go on. The
// second half passes "{}" as both objective and context: if inserted text were searched again for
// placeholders, the context would land inside the objective.
TEST(PlanningPrompt, EmptyToolListWhenNothingIsRegisteredAndTheDatabaseFails) {
    tools::ToolRegistry registry([] { return Result<std::vector<db::CustomTool>>(fail("no database")); });
    EXPECT_EQ(tool_list_text(registry.tool_definitions()), "[]");
    // Braces of the inserted texts are not placeholders.
    EXPECT_TRUE(
        planning_prompt("{}", "{}", "[]")
            .starts_with(
                "Create a step-by-step plan for the following objective:\n{}\n\nContext of the conversation:\n{}\n\n"
                "You have access to the following tools:\n[]\n\n"));
}

}  // namespace
}  // namespace tarvenix::agent
