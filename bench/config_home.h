// A home of its own for a benchmark's daemon: a fresh folder holding only config.toml, set as
// HOME while it lives.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/env.h"

namespace config_home {

struct Home {
    std::filesystem::path root;
    std::optional<std::string> old_home = tarvenix::platform::env::get("HOME");
    explicit Home(const std::string& config) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvenix-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        tarvenix::platform::env::set("HOME", root.string());
        std::filesystem::create_directories(root / ".tarvenix");
        std::ofstream(root / ".tarvenix" / "config.toml") << config;
    }
    ~Home() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        if (old_home) tarvenix::platform::env::set("HOME", *old_home);
    }
};

}  // namespace config_home
