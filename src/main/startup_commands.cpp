/*
 * Builds, writes and removes the desktop entry that starts the daemon at login. The command words
 * decide between the two directions; both resolve the same file path, and enabling also renders
 * the entry around the running executable. Failures to find a path or to render the text are
 * returned as errors, while a failed write or removal is only reported and the command ends
 * normally.
 */
#include "main/startup_commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <unistd.h>

#include "common/fs.h"
#include "common/utf8.h"
#include "platform/env.h"
#include "platform/executable.h"

namespace tarvenix::main {
namespace {

// The text is read twice: once as a desktop-entry string value (where "\\" is one backslash),
// then as an Exec argument, where inside double quotes '"', '`', '$' and '\' take a backslash.
// "%" starts a field code anywhere in the line and is doubled.
std::string quoted_exec_argument(std::string_view arg) {
    // For `/opt/a$b%c` the result is `"/opt/a\\$b%%c"`: the first reading turns `\\$` into `\$`,
    // the second turns that into `$`. A backslash in the path becomes four, which the readings
    // halve to two and then to one.
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$') {
            out += "\\\\";
            out += c;
        } else if (c == '\\') {
            out += "\\\\\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void report_file_error(const std::filesystem::path& file, const Error& error) {
    std::string text = file.string() + ": " + error.message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

Result<std::filesystem::path> autostart_entry_path() {
    std::filesystem::path base;
    if (auto xdg = platform::env::get("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
        base = *xdg;
    } else if (auto home = platform::env::get("HOME"); home && !home->empty()) {
        base = std::filesystem::path(*home) / ".config";
    } else {
        return fail("Cannot find the folder for the start-up entry: neither XDG_CONFIG_HOME nor HOME is set");
    }
    return base / "autostart" / "tarvenix.desktop";
}

Result<std::string> autostart_entry(const std::filesystem::path& executable) {
    const std::string path = executable.string();
    // The cast matters where `char` is signed: without it the bytes of a non-ASCII UTF-8 letter
    // would be negative, count as below 0x20 and get the path refused.
    const bool control =
        std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (path.empty() || control || !utf8::is_valid(path)) return fail("Invalid executable path");
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tarvenix\n"
           "Comment=Tarvenix agent host\n"
           "Exec=" +
           quoted_exec_argument(path) +
           " server\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Status set_startup_entry(bool enable, std::ostream& out) {
    auto file = autostart_entry_path();
    if (!file) return fail(file.error());
    if (enable) {
        const auto& exe = platform::executable_path();
        if (exe.empty()) return fail("Failed to find the path of the running executable");
        auto entry = autostart_entry(exe);
        if (!entry) return fail(entry.error());
        auto written = fs::create_dirs(file->parent_path());
        // Runs only once the folder exists; if that step failed, `written` keeps the folder's
        // error for the report below.
        if (written) written = fs::write_file_atomic(*file, *entry, 0644);
        if (written) {
            out << "[+] Tarvenix registered successfully in XDG Autostart.\n";
        } else {
            report_file_error(*file, written.error());
            out << "[-] Failed to register Tarvenix in XDG Autostart.\n";
        }
        return {};
    }
    // unlink, not remove: a folder of that name is not the entry and stays.
    const int code = ::unlink(file->c_str()) == 0 ? 0 : errno;
    // An entry that is already gone counts as removed, so disabling twice succeeds both times.
    if (code == 0 || code == ENOENT) {
        out << "[+] Tarvenix removed from XDG Autostart.\n";
    } else {
        report_file_error(*file, Error(os_error_text(code)));
    }
    return {};
}

Status run_startup(const std::vector<std::string>& words) {
    // Without either word the entry is removed: a bare `startup` disables.
    const bool enable =
        std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "--enable" || w == "enable"; });
    auto done = set_startup_entry(enable, std::cout);
    std::cout.flush();
    return done;
}

}  // namespace tarvenix::main
