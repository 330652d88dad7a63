// Where the program's state lives: the home folder ~/.tarvenix and the paths below it.
// The resolvers only compute paths; the environment is read afresh at every call.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvenix::config {

inline constexpr std::string_view kDefaultAgent = "Alpha";

// USERPROFILE when set (even empty), else HOME, else "."; joined with ".tarvenix".
std::filesystem::path home_dir();
// <home>/data and <home>/static, in that order.
std::array<std::filesystem::path, 2> workspace_dirs();
std::filesystem::path data_dir();
std::filesystem::path static_dir();
std::filesystem::path persona_dir();
std::filesystem::path config_path();
// <home>/master.key, the vault's key.
std::filesystem::path master_key_path();
std::filesystem::path agent_config_path(std::string_view agent);
// The browser's theme files: "themes" in the nearest folder, from the working folder up,
// that holds CMakeLists.txt, ".git" or "MVP_ROADMAP.md"; else <home>/themes. Never fails and
// creates nothing.
std::filesystem::path themes_dir();

// The agents: folders (not links) below <home>/persona in byte order, with "Alpha" first
// when no folder has that exact name. Never empty.
std::vector<std::string> list_agent_folders();

}  // namespace tarvenix::config
