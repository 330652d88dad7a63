/*
 * Walks the entries of PATH from left to right and gives the first candidate that this process may
 * execute; an entry that holds no such file is passed over.
 */
#include "platform/program_path.h"

#include <string>
#include <unistd.h>

#include "platform/env.h"

namespace tarvenix::platform {

std::optional<std::filesystem::path> find_program(std::string_view program) {
    // The explicit length 2 keeps the NUL byte in the set, where a plain literal would end before
    // it.
    if (program.empty() || program.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return std::nullopt;
    // Unset, as for execvp: the system folders, never the working folder.
    std::string path = env::get("PATH").value_or("/bin:/usr/bin");
    std::string_view rest = path;
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace tarvenix::platform
