/*
 * Turns a model's free-form planning reply into steps and supplies the prompt that asks for that
 * reply. The prompt is filled from the objective, the context and the tool list text; the reply
 * then goes through plan_candidate, which cuts out the text to parse, and parse_plan, which builds
 * the steps through add_step. Malformed input is not reported as an error: it becomes a plan with
 * one step that has no tool. to_markdown renders the finished plan and masks nothing, so secret
 * inputs must be masked before it is called.
 */
#include "agent/plan.h"

#include <fmt/format.h>

#include "common/unicode.h"
#include "json/record.h"

namespace tarvenix::agent {
namespace {

// Must keep its three "{}" in the order objective, context, tool list, ahead of any other "{}" in
// the text, because planning_prompt fills the first ones it meets.
constexpr std::string_view kPlanningPrompt =
    R"(Create a step-by-step plan for the following objective:
{}

Context of the conversation:
{}

You have access to the following tools:
{}

If the user's objective requires searching for current events, real-time information, or facts you don't know, you MUST use the appropriate tool (like `web_search`).

IMPORTANT: If the user's message is a simple conversational reply (like 'yes', 'no') or doesn't require any new actions based on the context, return an empty JSON array: []

Return the plan as a JSON array of objects. Each object MUST have the following keys:
- "description": A string describing the action.
- "tool_to_use": A string naming the tool (e.g., "web_search") or null if no tool is needed.
- "tool_input": A JSON object containing the arguments for the tool matching its schema, or null if no tool is used.
- "expected_outcome": A string describing the result.

Example JSON format:
[
  {
    "description": "Search the web for Italy Prime Minister news",
    "tool_to_use": "web_search",
    "tool_input": { "query": "Italy Prime Minister news" },
    "expected_outcome": "Found latest news"
  }
]

Return ONLY the raw JSON array.)";

constexpr std::string_view kJsonFence = "```json";
constexpr std::string_view kFence = "```";

// The member under `key`, else under `alternative`; null when neither is there.
const nlohmann::json* member(const nlohmann::json& object, const char* key, const char* alternative = nullptr) {
    // Presence decides, not type: a `key` that holds null or a number still wins over
    // `alternative`, and the caller then drops it for its type. The pointer refers into `object`
    // and lives no longer than it.
    if (auto it = object.find(key); it != object.end()) return &*it;
    if (alternative) {
        if (auto it = object.find(alternative); it != object.end()) return &*it;
    }
    return nullptr;
}

}  // namespace

void Plan::add_step(std::string description, std::optional<std::string> tool_to_use,
                    std::optional<nlohmann::json> tool_input, std::string expected_outcome) {
    steps.push_back(
        PlanStep{std::move(description), std::move(tool_to_use), std::move(tool_input), std::move(expected_outcome)});
}

std::string Plan::to_markdown() const {
    std::string out = fmt::format("**Objective:** {}\n\n", objective);
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        out += fmt::format("{}. **{}**\n", i + 1, step.description);
        if (step.tool_to_use) {
            out += fmt::format("   - Tool: `{}`\n", *step.tool_to_use);
            // An input is listed only under a tool, since a step without a tool runs nothing.
            if (step.tool_input) out += fmt::format("   - Tool Input: `{}`\n", json::write(*step.tool_input));
        }
        out += fmt::format("   - Expected: {}\n", step.expected_outcome);
    }
    return out;
}

std::string planning_prompt(std::string_view objective, std::string_view context, std::string_view tool_list) {
    // The template holds literal braces of its own, so its three "{}" are filled by hand, in
    // order, and the inserted texts are never scanned.
    std::string out;
    std::string_view rest = kPlanningPrompt;
    for (std::string_view value : {objective, context, tool_list}) {
        // Relies on the placeholder being there: were one removed from the template, `at` would be
        // npos and at + 2 would wrap round to 1, cutting the wrong text.
        auto at = rest.find("{}");
        out += rest.substr(0, at);
        out += value;
        rest.remove_prefix(at + 2);
    }
    out += rest;
    return out;
}

std::string tool_list_text(const nlohmann::json& definitions) { return json::write_pretty(definitions); }

std::string_view plan_candidate(std::string_view reply) {
    std::string_view candidate = reply;
    if (auto open = reply.find(kJsonFence); open != std::string_view::npos) {
        auto start = open + kJsonFence.size();
        // Without a closing fence the candidate stays the whole reply; the plain-fence branch is
        // not tried. For "```json\n[]\n```", start is 7 and close is 11, so the cut is "\n[]\n",
        // trimmed to "[]".
        if (auto close = reply.find(kFence, start); close != std::string_view::npos) {
            candidate = reply.substr(start, close - start);
        }
    } else if (auto first = reply.find(kFence); first != std::string_view::npos) {
        auto start = first + kFence.size();
        if (auto close = reply.find(kFence, start); close != std::string_view::npos) {
            candidate = reply.substr(start, close - start);
        }
    }
    // The view points into `reply`, so the reply must outlive it.
    return unicode::trim(candidate);
}

Plan parse_plan(std::string objective, std::string_view reply) {
    Plan plan(std::move(objective));
    // Exactly one JSON value; white space may follow it, nothing else.
    auto value = json::parse<nlohmann::json>(plan_candidate(reply));
    // An empty array passes this test and gives a plan with no steps, which is how the model says
    // that nothing needs doing. The fallback step keeps the reply as it came, fences included, and
    // names no tool, so run_plan_steps skips it.
    if (!value || !value->is_array()) {
        plan.add_step(std::string(reply), std::nullopt, std::nullopt, "Completed plan");
        return plan;
    }
    for (const auto& element : *value) {
        // Elements that are not objects are dropped, so step numbers may differ from array
        // positions.
        if (!element.is_object()) continue;
        std::string description;
        if (const auto* d = member(element, "description", "action"); d && d->is_string()) {
            description = d->get<std::string>();
        }
        std::optional<std::string> tool;
        if (const auto* t = member(element, "tool_to_use", "tool"); t && t->is_string()) tool = t->get<std::string>();
        std::optional<nlohmann::json> input;
        // JSON null counts as no input, which keeps PlanStep's rule; an empty object is kept and
        // lets the step run.
        if (const auto* i = member(element, "tool_input"); i && !i->is_null()) input = *i;
        std::string expected = "Completed step";
        if (const auto* e = member(element, "expected_outcome", "outcome"); e && e->is_string()) {
            expected = e->get<std::string>();
        }
        plan.add_step(std::move(description), std::move(tool), std::move(input), std::move(expected));
    }
    return plan;
}

}  // namespace tarvenix::agent
