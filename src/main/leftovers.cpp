#include "main/leftovers.h"

#include <filesystem>
#include <system_error>

#include "common/fs.h"
#include "config/paths.h"
#include "main/startup_commands.h"

namespace tarvenix::main {
namespace {

// The folders directly below `dir`, links not followed.
template <typename Each>
void for_each_folder(const std::filesystem::path& dir, Each each) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) each(it->path());
    }
}

}  // namespace

void remove_save_leftovers() {
    for (const auto& dir : {config::home_dir(), config::data_dir(), config::static_dir(), config::themes_dir()}) {
        fs::remove_leftover_temps(dir);
    }
    // Agents cut short while being made or removed first, then the files of the others.
    fs::remove_leftover_temps(config::persona_dir());
    for_each_folder(config::persona_dir(), [](const auto& agent) { fs::remove_leftover_temps(agent); });
    for_each_folder(config::home_dir() / "agents",
                    [](const auto& agent) { fs::remove_leftover_temps(agent / "scripts"); });
    // A folder other programs share: only the entry's own copies.
    if (auto entry = autostart_entry_path()) {
        fs::remove_leftover_temps(entry->parent_path(), entry->filename().string());
    }
}

}  // namespace tarvenix::main
