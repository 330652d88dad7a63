#include "config/paths.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/fs.h"
#include "common/utf8.h"
#include "platform/env.h"

namespace tarvenix::config {
namespace {

// The paths below the home as the environment names it now. Every message names several of
// them, so they are made again only when the environment names another home; each thread
// keeps its own, and no lock is taken.
struct HomePaths {
    bool made = false;
    std::optional<std::string> user_profile;  // what they were made from
    std::optional<std::string> home_variable;
    std::filesystem::path home, data, persona, config;
};

const HomePaths& home_paths() {
    thread_local HomePaths paths;
    auto user_profile = platform::env::get("USERPROFILE");
    auto home_variable = platform::env::get("HOME");
    if (paths.made && user_profile == paths.user_profile && home_variable == paths.home_variable) return paths;
    std::filesystem::path profile = ".";
    for (const auto* v : {&user_profile, &home_variable}) {
        if (*v && utf8::is_valid(**v)) {
            profile = **v;
            break;
        }
    }
    paths.home = profile / ".tarvenix";
    paths.data = paths.home / "data";
    paths.persona = paths.home / "persona";
    paths.config = paths.home / "config.toml";
    paths.user_profile = std::move(user_profile);
    paths.home_variable = std::move(home_variable);
    paths.made = true;
    return paths;
}

}  // namespace

std::filesystem::path home_dir() { return home_paths().home; }

std::array<std::filesystem::path, 2> workspace_dirs() {
    const auto& paths = home_paths();
    return {paths.data, paths.home / "static"};
}

std::filesystem::path data_dir() { return home_paths().data; }
std::filesystem::path static_dir() { return home_dir() / "static"; }
std::filesystem::path persona_dir() { return home_paths().persona; }
std::filesystem::path config_path() { return home_paths().config; }

std::filesystem::path master_key_path() { return home_dir() / "master.key"; }

std::filesystem::path agent_config_path(std::string_view agent) {
    return persona_dir() / std::string(agent) / "config.toml";
}

std::filesystem::path themes_dir() {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    stdfs::path dir = stdfs::current_path(ec);
    if (ec) dir = ".";
    for (;;) {
        for (const char* marker : {"CMakeLists.txt", ".git", "MVP_ROADMAP.md"}) {
            // status() follows links: a dangling link or an unreadable entry is no marker.
            std::error_code probe;
            auto st = stdfs::status(dir / marker, probe);
            if (!probe && stdfs::exists(st)) return dir / "themes";
        }
        auto parent = dir.parent_path();
        if (parent.empty() || parent == dir) break;
        dir = std::move(parent);
    }
    return home_dir() / "themes";
}

std::vector<std::string> list_agent_folders() {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(persona_dir(), ec);
    if (!ec) {
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            // symlink_status: a link to a folder is not an agent.
            if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
            auto name = it->path().filename().string();
            // A folder under a temporary name is an agent being made or removed.
            if (!utf8::is_valid(name) || fs::is_temp_name(name)) continue;
            names.push_back(std::move(name));
        }
    }
    std::ranges::sort(names);
    if (std::ranges::find(names, kDefaultAgent) == names.end()) names.insert(names.begin(), std::string(kDefaultAgent));
    return names;
}

}  // namespace tarvenix::config
