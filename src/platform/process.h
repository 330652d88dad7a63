// Runs a child program with captured output. Arguments are passed as they are (no shell
// unless the caller runs one), standard input is /dev/null, and on a time-out the whole
// process group is killed so that grandchildren holding the pipes die too.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tarvenix::platform {

// What is kept of each output stream; the rest is read and dropped.
inline constexpr size_t kMaxProcessOutput = size_t{16} << 20;

struct ProcessOptions {
    std::optional<std::filesystem::path> working_dir;
    std::optional<std::chrono::milliseconds> timeout;
    std::vector<std::pair<std::string, std::string>> extra_env;  // set on top of ours
    size_t max_output = kMaxProcessOutput;                       // bytes kept per stream
    // Both output streams go to /dev/null and only the child itself is waited for, not
    // whatever it leaves running with its output still open.
    bool discard_output = false;
};

struct ProcessResult {
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;      // the signal that ended it, or 0
    bool timed_out = false;
    // Standard output, decoded lossily as UTF-8. Past max_output it is cut at a character
    // boundary and ends in "\n[output truncated at 16 MiB]", so whoever shows it shows the cut.
    std::string out;
    std::string err;  // standard error, likewise
    bool out_truncated = false;
    bool err_truncated = false;
    bool success() const { return exit_code == 0 && !timed_out; }
};

// Fails only when the program cannot be started, with the OS error text
// ("No such file or directory (os error 2)").
Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// `command` run by /bin/sh -c.
Result<ProcessResult> run_shell(const std::string& command, const ProcessOptions& options = {});

}  // namespace tarvenix::platform
