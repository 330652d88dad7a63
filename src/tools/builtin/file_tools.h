// The `file_read` and `file_write` tools: a whole text file read or written at a path used as
// written (absolute, or relative to the program's current folder), for any agent alike.
#pragma once

#include <cstddef>

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

// The most that file_read answers: a model cannot use more, and a device or a growing file
// must not fill the memory.
inline constexpr size_t kMaxFileRead = size_t{16} << 20;

class FileReadTool final : public Tool {
public:
    explicit FileReadTool(size_t max_bytes = kMaxFileRead) : max_bytes_(max_bytes) {}

    std::string_view name() const override { return builtin::kFileRead.name; }
    std::string_view description() const override { return builtin::kFileRead.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kFileRead.requires_approval; }
    // The content exactly as stored. Fails with the OS error (missing, no access, a folder),
    // "Not a regular file" (a pipe, socket or device), "File is too large to read (over 16
    // MiB)" or "File is not valid UTF-8: <where>"; never answers part of a file.
    Result<std::string> execute(nlohmann::json input) const override;

private:
    size_t max_bytes_;
};

class FileWriteTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kFileWrite.name; }
    std::string_view description() const override { return builtin::kFileWrite.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kFileWrite.requires_approval; }
    // Creates the missing parent folders, then replaces the file's content in place (its
    // links and mode stay). Folders created before a failure stay.
    Result<std::string> execute(nlohmann::json input) const override;
};

}  // namespace tarvenix::tools
