// Talking to "Alpha" in the terminal: the interactive console and the one-shot prompt.
#pragma once

#include <string>

#include "agent/agent.h"
#include "common/error.h"

namespace tarvenix::main {

// "Alpha" with the calculator, web search and event-callback tools, terminal approvals and
// the terminal printer, over Alpha's configuration loaded once; the user profile, skills and
// stored providers come from the database.
Result<agent::Agent> build_cli_agent();

Status run_console();
// One turn of `prompt`; a turn that ends without an answer (a failed model call, a refused
// plan) is the command's error.
Status run_one_shot(const std::string& prompt);

}  // namespace tarvenix::main
