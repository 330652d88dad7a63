#include "diagnostics/repair.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include "common/fs.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/persona.h"
#include "db/database.h"

namespace tarvenix::diagnostics {
namespace {

namespace stdfs = std::filesystem;

// appearance.js is the web server's to write, at each start.
constexpr std::string_view kRepairedInterfaceFiles[] = {"index.html", "app.js", "style.css"};

// Every SQLite database but an empty file starts with this.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

// A regular file that SQLite would refuse as "not a database". A damaged page inside a file
// with a good header is not this: that file may still hold what can be saved, so it stays.
bool is_foreign_file(const stdfs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) return false;  // unreadable is not foreign: the database step reports it
    char head[kSqliteHeader.size()] = {};
    in.read(head, sizeof head);
    if (in.bad()) return false;
    return std::string_view(head, static_cast<size_t>(in.gcount())) != kSqliteHeader;
}

// The journal files go with the database: beside a new file they would be taken as its own.
// Connections this process keeps on the old file notice the new one and reopen.
Status replace_foreign_database() {
    const auto file = db::database_path();
    if (!is_foreign_file(file)) return {};
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto aside = fs::move_aside(file, static_cast<std::uint64_t>(now.count()));
    if (!aside) return fail(aside.error());
    std::error_code ec;
    const stdfs::path wal = file.string() + "-wal";
    if (*aside && fs::entry_exists(wal)) stdfs::rename(wal, (*aside)->string() + "-wal", ec);
    if (ec) return fail(os_error_text(ec.value()));
    stdfs::remove(file.string() + "-shm", ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

}  // namespace

Status initialize_workspace(const InterfaceFiles& files) {
    // Two repairs at once (the route twice) must not both judge the database file, or the
    // second could move aside the file the first has just made.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const auto home = config::home_dir();
    const auto data = home / "data";
    const auto persona = home / "persona";
    const auto static_files = home / "static";

    for (const auto& dir : {home, data, persona, static_files}) {
        if (auto s = fs::create_dirs(dir); !s) return s;
    }
    for (auto name : kRepairedInterfaceFiles) {
        auto bytes = files ? files(name) : std::nullopt;
        if (!bytes) return fail("The program carries no " + std::string(name));
        if (auto s = fs::write_file_atomic(static_files / std::string(name), *bytes); !s) return s;
    }
    if (!fs::entry_exists(home / "config.toml")) {
        if (auto s = config::save_config(config::Config::default_config()); !s) return s;
    }
    if (auto s = config::write_default_persona(persona); !s) return s;
    if (auto s = replace_foreign_database(); !s) return s;
    return db::init_database();
}

}  // namespace tarvenix::diagnostics
