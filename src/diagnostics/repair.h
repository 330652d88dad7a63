// The repair the doctor's hints point to: creates what is missing of the home folder and
// rewrites the program's own interface files, never removing what the operator owns.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace tarvenix::diagnostics {

// The bytes of one carried interface file by name ("index.html"), or none. The carried
// copies live in the web layer, which hands them in.
using InterfaceFiles = std::function<std::optional<std::string_view>(std::string_view name)>;

// In order, stopping at the first failure (steps already done stay done): the home folder,
// data, persona, static; static/index.html, app.js and style.css from `files`; a default
// config.toml (no environment applied) when none exists; Alpha's missing persona files; the
// database tables. A database file that is no SQLite database at all is moved aside to
// "tarvenix.db.corrupt-<unix seconds>" (its -wal beside it, its -shm removed) and a new one
// made. The error is the failing step's own, without context.
Status initialize_workspace(const InterfaceFiles& files);

}  // namespace tarvenix::diagnostics
