#include "main/help.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"
#include "common/fs.h"
#include "config/paths.h"
#include "platform/executable.h"

namespace tarvenix::main {
namespace {

struct UsageLine {
    std::string_view command;
    std::string_view description;
};

constexpr std::array<UsageLine, 18> kUsage = {{
    {"tarvenix", "Starts Web UI dashboard & agent in background (default)"},
    {"tarvenix \"<your query>\"", "Executes a single query directly in the terminal"},
    {"tarvenix chat", "Starts an interactive console session (REPL)"},
    {"tarvenix config", "Displays current model & search engine settings"},
    {"tarvenix persona [agent]", "Prints active personality files (optional filter by agent)"},
    {"tarvenix agent onboard", "Interactive CLI questionnaire to deploy a new agent"},
    {"tarvenix agent list", "Lists all registered agents"},
    {"tarvenix agent delete <name>", "Decommissions a registered agent"},
    {"tarvenix memory list", "Lists all stored long-term memories"},
    {"tarvenix memory add \"<fact>\"", "Manually injects a fact into memory"},
    {"tarvenix memory clear", "Clears all long-term memories"},
    {"tarvenix doctor [--fix]", "Runs diagnostics; --fix auto-repairs configurations/folders"},
    {"tarvenix credentials list", "Lists all stored credentials"},
    {"tarvenix credentials add <n> <v>", "Adds/updates an encrypted credential"},
    {"tarvenix credentials delete <n>", "Deletes a credential by name"},
    {"tarvenix service <action>", "Manage Linux systemd service (install, start, stop, restart)"},
    {"tarvenix uninstall --full", "Uninstalls Tarvenix database and binary"},
    {"tarvenix help", "Shows this help window"},
}};

// A folder this program made its home holds one of these.
bool looks_like_home(const std::filesystem::path& dir) {
    return fs::entry_exists(dir / "config.toml") || fs::entry_exists(dir / "master.key") ||
           fs::entry_exists(dir / "data" / "tarvenix.db");
}

bool is_mount_point(const std::filesystem::path& dir) {
    struct stat self {
    }, parent{};
    if (::stat(dir.c_str(), &self) != 0 || ::stat((dir / "..").c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Deletes the home folder with everything in it. When it is a symbolic link, the data lies
// where the link points: that folder goes too, but only when it looks like the app data and
// is neither HOME nor above it nor a mount point, which would take far more than the app data.
Status delete_home(const std::filesystem::path& home) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(home, ec))) {
        auto target = std::filesystem::canonical(home, ec);
        if (!ec && !std::filesystem::is_directory(target, ec)) {
            std::filesystem::remove(home, ec);
            if (ec) return fail(ec.message());
            return fail(home.string() + " was a link to the file " + target.string() + ", which stays");
        }
        if (!ec) {  // else a dangling link: only the link goes
            auto holder = std::filesystem::canonical(home.parent_path(), ec);
            if (ec) return fail(ec.message());
            if (std::mismatch(target.begin(), target.end(), holder.begin(), holder.end()).first == target.end() ||
                is_mount_point(target)) {
                return fail(home.string() + " is a link to " + target.string() +
                            ", which holds more than the app data");
            }
            if (!looks_like_home(target)) {
                return fail(home.string() + " is a link to " + target.string() + ", which holds no app data");
            }
            std::filesystem::remove_all(target, ec);
            if (ec) return fail(ec.message());
        }
    }
    std::filesystem::remove_all(home, ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace

void print_help(std::ostream& out) {
    out << SEPARATOR_LINE << "  Tarvenix AI Agent OS CLI Help\n" << SEPARATOR_LINE << "Usage:\n";
    for (const auto& line : kUsage) {
        std::string command(line.command);
        command.resize(std::max<size_t>(36, command.size()), ' ');
        out << "  " << command << line.description << "\n";
    }
    out << SEPARATOR_LINE;
    out.flush();
}

void uninstall_full(std::ostream& out) {
    out << "🗑️ Starting full uninstallation of Tarvenix...\n" << kServiceMessage << kServiceMessage;
    auto home = config::home_dir();
    bool data_kept = false;
    std::error_code ec;
    if (std::filesystem::symlink_status(home, ec).type() != std::filesystem::file_type::not_found && !ec) {
        out << "Deleting app data directory: " << home.string() << "\n";
        if (auto deleted = delete_home(home); !deleted) {
            out << "⚠️ Failed to delete app data directory: " << deleted.error().message() << "\n";
            data_kept = true;
        } else {
            out << "✅ App data directory deleted.\n";
        }
    } else {
        out << "App data directory not found. Skipping.\n";
    }
    // A running program's file can be unlinked at once on this platform; no helper process.
    if (const auto& exe = platform::executable_path(); !exe.empty()) {
        out << "Scheduling executable self-deletion...\n";
        ::unlink(exe.c_str());
        ::unlink(fs::lock_path(exe).c_str());  // the installations' lock beside it
    }
    // Never "fully" while the database and its key are still there.
    out << (data_kept ? "⚠️ Tarvenix was only partly uninstalled: the app data directory remains.\n"
                      : "✅ Tarvenix has been fully uninstalled from your system.\n");
    out.flush();
}

}  // namespace tarvenix::main
