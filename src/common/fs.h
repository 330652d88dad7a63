// Whole-file reads, atomic whole-file writes, and moving a bad file out of the way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// Renames `path` to "<path>.corrupt-<unix_seconds>", or "-2", "-3" ... after that name when it
// is taken; never over an existing file. None when `path` is gone.
Result<std::optional<std::filesystem::path>> move_aside(const std::filesystem::path& path,
                                                        std::uint64_t unix_seconds);

// Creates `dir` and its missing parents with `mode` (before the umask).
Status create_dirs(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace tarvenix::fs
