/*
 * Executes a plan's steps one after another and gathers their outcomes into one text for the
 * model. Each result takes two routes: in the clear into that text, and masked into events and log
 * records. Credentials found on the way go into the caller's `secrets`, which process_message uses
 * again to mask the final answer.
 */
#include "agent/step_runner.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/secret_mask.h"
#include "events/event_bus.h"
#include "json/record.h"
#include "tools/builtin_names.h"
#include "tools/tool_registry.h"

namespace tarvenix::agent {
std::string run_plan_steps(const Agent& agent, const Plan& plan, std::string_view session_id, TurnSecrets& secrets,
                           const ApprovedTools* approved) {
    auto log = log::get("tarvenix::agent");
    const auto& bus = agent.event_bus();
    auto publish = [&](events::Event::Variant event) {
        if (bus) bus->publish(events::Event(std::move(event), std::string(session_id)));
    };

    std::string results;
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const auto& step = plan.steps[i];
        // A step needs both a tool and an input; one that names a tool but has no input leaves no
        // trace in the results. `i` still advances, which keeps `approved` in line with the steps.
        if (!step.tool_to_use || !step.tool_input) continue;
        const std::string& tool_name = *step.tool_to_use;
        // What events and records show: the input as planned, keys that carry secrets hidden.
        nlohmann::json shown_input = mask_secret_inputs(*step.tool_input);

        log->info("Agent {} executing tool: {} with input {}", agent.name(), tool_name, json::write(shown_input));
        publish(events::Event::TaskStart{agent.name(), fmt::format("Executing tool: {}", tool_name)});

        Result<std::string> result;
        if (!approved) {
            result = agent.tools().execute_tool(tool_name, *step.tool_input, agent.name());
        } else if (i < approved->size() && (*approved)[i]) {
            result = tools::run_tool(*(*approved)[i], *step.tool_input, agent.name());
        } else {
            // A null or absent entry fails here without asking the registry, so a tool registered
            // after the approval is not picked up.
            result = fail("Tool not found: " + tool_name);
        }

        if (result) {
            // Added before anything is shown, so the outputs and errors of later steps are masked
            // with this value as well.
            if (tool_name == tools::builtin::kRetrieveCredential.name) secrets.add(*result);
            log->info("Tool {} succeeded", tool_name);
            // A credential's output is replaced outright instead of searched, so it shows as the
            // mask even when the result is empty and add() ignored it.
            std::string shown_output = tool_name == tools::builtin::kRetrieveCredential.name ? std::string(SECRET_MASK)
                                                                                             : secrets.mask(*result);
            publish(
                events::Event::ToolExecuted{agent.name(), tool_name, std::move(shown_input), std::move(shown_output)});
            // The model is the one reader that gets the result in the clear.
            results += fmt::format("[{}] -> {}\n\n", tool_name, *result);
        } else {
            const std::string& message = result.error().message();
            // The log gets the masked message while the model gets the clear one below. No
            // ToolExecuted event follows a failure, only the TaskStart already sent.
            log->error("Tool {} failed: {}", tool_name, secrets.mask(message));
            results += fmt::format("[{}] -> Error: {}\n\n", tool_name, message);
        }
    }
    return results;
}

}  // namespace tarvenix::agent
