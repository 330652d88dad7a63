/*
 * Runs the diagnostics repair with web::embedded_file as its source of interface files.
 */
#include "main/workspace.h"

#include "diagnostics/repair.h"
#include "web/embedded.h"

namespace tarvenix::main {

Status initialize_workspace() { return diagnostics::initialize_workspace(web::embedded_file); }

}  // namespace tarvenix::main
