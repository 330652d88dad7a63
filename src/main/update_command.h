// tarvenix update: ask the update server, show what it offers, and install it in place of
// this program once the operator agrees. The program is not restarted.
#pragma once

#include <functional>
#include <iosfwd>
#include <string_view>

#include "common/error.h"
#include "update/update_install.h"

namespace tarvenix::main {

struct UpdateCommandOptions {
    // The yes/no question; empty: the terminal prompt.
    std::function<Result<bool>(std::string_view question)> confirm;
    update::InstallOptions install;
};

// Fails only when the server cannot be asked or its answer cannot be read.
Status run_update_command(std::ostream& out, const UpdateCommandOptions& options = {});

}  // namespace tarvenix::main
