/*
 * Runs an external program to take the picture, after a chain of checks that each end the call
 * with their own message: file name, display, program. The first entry of kCapturers whose display
 * is set and whose program is found wins, and capture_command knows the arguments for it. The file
 * is written by that program; this code judges the outcome by its exit and does not look at the
 * file.
 */
#include "tools/builtin/screenshot.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/utf8.h"
#include "config/paths.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/program_path.h"
#include "tools/builtin/shell.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {
namespace {

// The kind of session a program can capture, which has_display ties to an environment variable.
enum class Display { Wayland, X11 };

struct Capturer {
    std::string_view program;
    Display display;
};

// In the order of preference.
constexpr Capturer kCapturers[] = {
    {"grim", Display::Wayland},
    {"import", Display::X11},
    {"scrot", Display::X11},
};

// A variable that is set but empty counts as no display.
bool has_display(Display display) {
    auto value = platform::env::get(display == Display::Wayland ? "WAYLAND_DISPLAY" : "DISPLAY");
    return value && !value->empty();
}

// The capture command writing a PNG to `out`, an absolute path (so never read as an option).
std::vector<std::string> capture_command(const std::filesystem::path& program, std::string_view name,
                                         const std::string& out) {
    if (name == "grim") return {program.string(), "-t", "png", out};
    // The prefix makes the format PNG whatever the name's extension says.
    if (name == "import") return {program.string(), "-window", "root", "png:" + out};
    // The fallback for the one entry left, scrot. A new entry in kCapturers needs its own branch
    // above unless it takes these same arguments. The option lets scrot replace a file of that
    // name.
    return {program.string(), "--overwrite", out};
}

// The first line of what the program said on failure, kept short.
std::string first_line(const std::string& text) {
    std::string_view line = text;
    // Without a line break find gives npos, and substr then keeps the whole text.
    line = line.substr(0, line.find('\n'));
    return std::string(utf8::cut(line, 200));
}

}  // namespace

nlohmann::json ScreenshotTool::parameters() const {
    return schema::object(
        {{"filename", schema::property("string", "Name of output file (default 'screenshot.png').")}});
}

Result<std::string> ScreenshotTool::execute(nlohmann::json input) const {
    std::string filename = optional_string(input, "filename").value_or("screenshot.png");
    // The length 4 is needed because the set includes a NUL, at which a view made from the bare
    // literal would end.
    if (filename.find_first_of(std::string_view("\\/:\0", 4)) != std::string::npos || filename == "." ||
        filename == "..") {
        return fail("Path traversal detected");
    }
    std::filesystem::path output = config::data_dir() / filename;

    // Tested apart from the search below, so that a missing display and a missing program give
    // different messages.
    if (!has_display(Display::Wayland) && !has_display(Display::X11)) {
        return fail("No display to capture: neither WAYLAND_DISPLAY nor DISPLAY is set");
    }
    const Capturer* chosen = nullptr;
    std::optional<std::filesystem::path> program;
    for (const auto& c : kCapturers) {
        if (!has_display(c.display)) continue;
        // A miss leaves `program` empty and the search goes on: with both displays set and no grim
        // on PATH, import is tried next, then scrot. When `chosen` is set, `program` therefore
        // holds its path.
        if ((program = platform::find_program(c.program))) {
            chosen = &c;
            break;
        }
    }
    if (!chosen) {
        return fail("No screenshot program found: install grim (Wayland), ImageMagick's import (X11) or scrot (X11)");
    }

    std::error_code ec;
    // The program gets the absolute form, while the success message shows `output` as it was built
    // from the data folder.
    std::filesystem::path absolute = std::filesystem::absolute(output, ec);
    if (ec) return fail(os_error_text(ec.value()));
    auto run =
        platform::run_process(capture_command(*program, chosen->program, absolute.string()), tool_process_options());
    if (!run) return fail(run.error().message());
    if (!run->success()) {
        // A program that failed without writing to its error output leaves this empty, and the
        // message then ends at "failed" without a colon.
        std::string said = first_line(run->err);
        return fail(fmt::format("Screenshot program {} failed{}{}", chosen->program, said.empty() ? "" : ": ", said));
    }
    return "Screenshot saved successfully to: " + output.string();
}

}  // namespace tarvenix::tools
