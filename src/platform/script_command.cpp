#include "platform/script_command.h"

#include <string_view>
#include <unistd.h>

#include "common/utf8.h"
#include "platform/env.h"

namespace tarvenix::platform {
namespace {

// Whether `program` would start: an executable file in one of PATH's folders.
bool on_path(std::string_view program) {
    std::string path = env::get("PATH").value_or("");
    std::string_view rest = path;
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// The part of the file name after its last dot; a leading dot alone does not start one.
// No extension, or one that is not valid text, counts as "py".
std::string extension_of(const std::filesystem::path& script) {
    std::string name = script.filename().string();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "py";
    std::string ext = name.substr(dot + 1);
    return utf8::is_valid(ext) ? ext : "py";
}

}  // namespace

Result<std::vector<std::string>> script_command(const std::filesystem::path& script) {
    std::string ext = extension_of(script);
    std::string path = script.string();
    if (ext == "ps1") {
        if (!on_path("pwsh")) return fail("PowerShell (pwsh) is not installed, so the script " + path + " cannot run");
        return std::vector<std::string>{"pwsh", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", path};
    }
    if (ext == "py") return std::vector<std::string>{on_path("python") ? "python" : "python3", path};
    return std::vector<std::string>{on_path("bash") ? "bash" : "sh", path};
}

}  // namespace tarvenix::platform
