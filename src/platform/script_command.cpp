#include "platform/script_command.h"

#include <string_view>

#include "common/utf8.h"
#include "platform/program_path.h"

namespace tarvenix::platform {
namespace {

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
        if (!find_program("pwsh")) return fail("PowerShell (pwsh) is not installed, so the script " + path + " cannot run");
        return std::vector<std::string>{"pwsh", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", path};
    }
    if (ext == "py") return std::vector<std::string>{find_program("python").has_value() ? "python" : "python3", path};
    return std::vector<std::string>{find_program("bash").has_value() ? "bash" : "sh", path};
}

}  // namespace tarvenix::platform
