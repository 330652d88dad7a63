// The "agent" command: the list of agent folders, the onboarding wizard that makes a new
// agent, and the removal of an agent's folder.
#pragma once

#include <ostream>
#include <string_view>

#include "common/error.h"
#include "platform/terminal.h"

namespace tarvenix::main {

// The framed list of agents, "Alpha" always first or in its sorted place. Never fails.
void print_agent_list(std::ostream& out);

// Removes persona/<name> with everything in it. "Alpha", a name that breaks the agent-name
// rule (taken exactly as typed) and a missing folder are refused by a message line.
Status decommission_agent(std::string_view name, std::ostream& out);

// Asks its questions at the terminal, then writes persona/<name>/config.toml (the key
// enciphered, as every configuration file keeps it) and the persona files. A failed
// question ends it with the prompt's error before anything is written.
Status run_onboarding_wizard(std::ostream& out, platform::TerminalFds fds = {});

}  // namespace tarvenix::main
