// Whole-file reads and atomic whole-file writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.h"

namespace tarvenix::fs {

// Writes `bytes` to a temporary file beside `path`, syncs it and renames it over `path`,
// so a reader sees the old file or the new one, never a part. The new file gets `mode`
// (before the umask).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// The whole file; the error text is the OS error ("No such file or directory (os error 2)").
Result<std::string> read_file(const std::filesystem::path& path);

// Creates `dir` and its missing parents with `mode` (before the umask).
Status create_dirs(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace tarvenix::fs
