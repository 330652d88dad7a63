#include "main/workspace.h"

#include <filesystem>
#include <string>

#include "common/fs.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/persona.h"
#include "db/database.h"
#include "web/embedded.h"

namespace tarvenix::main {
namespace {

// appearance.js is the web server's to write, at each start.
constexpr std::string_view kRepairedInterfaceFiles[] = {"index.html", "app.js", "style.css"};

}  // namespace

Status initialize_workspace() {
    const auto home = config::home_dir();
    const auto data = home / "data";
    const auto persona = home / "persona";
    const auto static_files = home / "static";

    for (const auto& dir : {home, data, persona, static_files}) {
        if (auto s = fs::create_dirs(dir); !s) return s;
    }
    for (auto name : kRepairedInterfaceFiles) {
        auto bytes = web::embedded_file(name);
        if (!bytes) return fail("The program carries no " + std::string(name));
        if (auto s = fs::write_file_atomic(static_files / std::string(name), *bytes); !s) return s;
    }
    if (!fs::entry_exists(home / "config.toml")) {
        if (auto s = config::save_config(config::Config::default_config()); !s) return s;
    }
    if (auto s = config::write_default_persona(persona); !s) return s;
    return db::init_database();
}

}  // namespace tarvenix::main
