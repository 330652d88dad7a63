// Running the steps of a plan that passed the approval gate: each step that names a tool and
// gives an input runs in plan order, and each adds one line to the tool-results text that
// the final prompt carries. A failing step never stops the next.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/plan.h"
#include "agent/redaction.h"
#include "tools/tool.h"

namespace tarvenix::agent {

// The tool the approval gate resolved for each step, in plan order; null where it found none.
using ApprovedTools = std::vector<std::shared_ptr<tools::Tool>>;

// Returns the tool-results text: "[tool] -> result\n\n" or "[tool] -> Error: message\n\n"
// per step that ran. With `approved`, each step runs exactly the tool resolved for it and no
// new look-up is made; without, each step looks its tool up. Events carry `session_id`;
// the values `retrieve_credential` gives are added to `secrets`, and what events and log
// records show is masked with it.
std::string run_plan_steps(const Agent& agent, const Plan& plan, std::string_view session_id, TurnSecrets& secrets,
                           const ApprovedTools* approved = nullptr);

}  // namespace tarvenix::agent
