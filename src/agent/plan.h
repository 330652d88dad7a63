// The plan of one turn: the steps the model proposed, parsed from its planning reply
// whatever its form, and the prompt that asks for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvenix::agent {

struct PlanStep {
    std::string description;
    std::optional<std::string> tool_to_use;    // an empty name is a name, not an absent one
    std::optional<nlohmann::json> tool_input;  // never JSON null
    std::string expected_outcome;
};

class Plan {
public:
    explicit Plan(std::string objective) : objective(std::move(objective)) {}

    void add_step(std::string description, std::optional<std::string> tool_to_use,
                  std::optional<nlohmann::json> tool_input, std::string expected_outcome);

    // What the operator is shown: the objective line, then each step with its tool, its
    // input as compact JSON and its expected outcome. Texts are inserted unescaped.
    std::string to_markdown() const;

    std::string objective;
    std::vector<PlanStep> steps;
};

// The planning prompt with the objective, the context and the tool list text inserted as given.
std::string planning_prompt(std::string_view objective, std::string_view context, std::string_view tool_list);

// The tool list as the prompt shows it: pretty JSON, two spaces per level.
std::string tool_list_text(const nlohmann::json& definitions);

// The text to parse: inside the first ```json fence, else the first ``` fence, else the whole
// reply; trimmed of Unicode white space.
std::string_view plan_candidate(std::string_view reply);

// Every reply yields a plan: a JSON array of step objects (alternative keys "action", "tool",
// "outcome" accepted), or one step holding the whole reply when it is anything else.
Plan parse_plan(std::string objective, std::string_view reply);

}  // namespace tarvenix::agent
