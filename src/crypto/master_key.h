// The master key file: its format check and its one-time creation. Used by the vault; the
// creation is separate so that both ways of putting a new file in place can be tested.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace tarvenix::crypto {

// How a new key file reaches its name: a hard link of a complete temporary file, or, on file
// systems without hard links, a rename of it that never replaces an existing file.
enum class KeyPlacement { Link, Rename };

// The key in `file`: its text without surrounding white space, which must be exactly 32
// lower-case hex digits. Errors read "Failed to read master key: <cause>" and never quote
// the file.
Result<std::string> read_master_key_file(const std::filesystem::path& file);

// Makes `file` with a new key (32 lower-case hex digits from the system's random source,
// no line end), unless it exists: then the key already there is read and returned. At no
// moment does `file` exist without its whole key. Falls back from Link to Rename where the
// file system refuses hard links. Needs the cipher library initialised.
Result<std::string> create_master_key_file(const std::filesystem::path& file,
                                           KeyPlacement placement = KeyPlacement::Link);

}  // namespace tarvenix::crypto
