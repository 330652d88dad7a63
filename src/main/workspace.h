// The repair of the home folder: creates what is missing and rewrites the program's own
// interface files, never removing or replacing what the operator owns.
#pragma once

#include "common/error.h"

namespace tarvenix::main {

// In order, stopping at the first failure (steps already done stay done): the home folder,
// data, persona, static; static/index.html, app.js and style.css from the carried copies;
// a default config.toml (no environment applied) when none exists; Alpha's missing persona
// files; the database tables. The error is the failing step's own, without context.
Status initialize_workspace();

}  // namespace tarvenix::main
