/*
 * Gives a test its own home by changing process-wide state, the environment and the working
 * folder, and puts back what it saved when the object ends. Because that state is shared, two of
 * these in one process must nest, not overlap. write() and read() take paths relative to the
 * temporary root.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/env.h"

namespace tarvenix::testing {

TempHome::TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvenix-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    old_cwd_ = std::filesystem::current_path();

    std::vector<std::string> names = {"HOME", "USERPROFILE"};
    for (const auto& kv : platform::env::snapshot()) {
        auto name = kv.substr(0, kv.find('='));
        if (name.rfind("TARVENIX_", 0) == 0) names.push_back(name);
    }
    // Saving comes before unsetting. An empty optional marks a name that was not set, which the
    // destructor unsets again instead of giving it an empty value.
    for (const auto& n : names) saved_env_.emplace_back(n, platform::env::get(n));
    for (const auto& n : names) platform::env::unset(n);
    platform::env::set("HOME", root_.string());
    std::filesystem::current_path(root_);
}

TempHome::~TempHome() {
    std::error_code ec;
    // The folder is left before it is removed, and the error_code forms keep the destructor from
    // throwing.
    std::filesystem::current_path(old_cwd_, ec);
    for (const auto& [name, value] : saved_env_) {
        if (value) {
            platform::env::set(name, *value);
        } else {
            platform::env::unset(name);
        }
    }
    std::filesystem::remove_all(root_, ec);
}

void TempHome::write(const std::filesystem::path& relative, std::string_view content) const {
    auto p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string TempHome::read(const std::filesystem::path& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace tarvenix::testing
