// The read-only "config" and "persona" commands: the global configuration's model and search
// settings (never a key or password), and the persona files of one agent or of all.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tarvenix::main {

Status run_config_display();

// `words` are the process arguments, the program's path first and "persona" second; a third
// word names the one agent to show.
Status run_persona_display(const std::vector<std::string>& words);

}  // namespace tarvenix::main
