/*
 * Reads the link into a function-local static on the first call; a failed read leaves an empty
 * path for good.
 */
#include "platform/executable.h"

#include <system_error>

namespace tarvenix::platform {

const std::filesystem::path& executable_path() {
    static const std::filesystem::path path = [] {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path() : p;
    }();
    return path;
}

}  // namespace tarvenix::platform
