#include "platform/script_command.h"

#include <string_view>

#include "common/utf8.h"
#include "platform/process.h"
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

std::string found_or_bare(std::string_view program) {
    auto found = find_program(program);
    return found ? found->string() : std::string(program);
}

// Found on PATH is not enough: a `python` whose own interpreter is missing cannot start.
std::string python_program() {
    if (auto python = find_program("python"); python && run_process({python->string(), "--version"})) {
        return python->string();
    }
    return found_or_bare("python3");
}

}  // namespace

Result<std::vector<std::string>> script_command(const std::filesystem::path& script) {
    std::string ext = extension_of(script);
    std::string path = script.string();
    if (ext == "ps1") {
        auto pwsh = find_program("pwsh");
        if (!pwsh) return fail("PowerShell (pwsh) is not installed, so the script " + path + " cannot run");
        return std::vector<std::string>{pwsh->string(), "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", path};
    }
    if (ext == "py") return std::vector<std::string>{python_program(), path};
    auto bash = find_program("bash");
    return std::vector<std::string>{bash ? bash->string() : found_or_bare("sh"), path};
}

}  // namespace tarvenix::platform
