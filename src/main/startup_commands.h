// The "startup" command: the per-user start-up entry, an XDG autostart file that starts the
// daemon when the operator's desktop session begins.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvenix::main {

// $XDG_CONFIG_HOME/autostart/tarvenix.desktop; ~/.config when that variable is unset, empty
// or not absolute. Fails when neither gives a folder.
Result<std::filesystem::path> autostart_entry_path();

// The entry's text: an Exec line that starts `executable`, quoted, with the word "server".
// Fails with "Invalid executable path" for a path that is not UTF-8 or holds a control
// character, which no entry line can carry.
Result<std::string> autostart_entry(const std::filesystem::path& executable);

// Writes the entry (enable) or removes it, reporting on `out`; a failure of the file itself is
// reported there and on standard error, and is no error of the command.
Status set_startup_entry(bool enable, std::ostream& out);

// `words` are the process arguments; "--enable" or "enable" anywhere among them enables.
Status run_startup(const std::vector<std::string>& words);

}  // namespace tarvenix::main
