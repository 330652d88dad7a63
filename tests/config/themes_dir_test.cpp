/*
 * Checks how the themes folder is chosen. A search goes up from the working folder to the nearest
 * folder holding a project marker and uses "themes" beside it; without a marker, the profile
 * folder from the environment decides. The first test builds a small tree per case and moves the
 * working folder into it, while the second varies the environment variables with no marker in
 * reach. In the first, the chosen folder must also remain uncreated.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/paths.h"
#include "platform/env.h"
#include "support/temp_home.h"

namespace tarvenix::config {
namespace {

namespace stdfs = std::filesystem;
namespace env = platform::env;

// The tree below the temporary root: "a/b/" a folder, "a/f" a file, "a/l -> t" a link.
void build(const stdfs::path& root, const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
        // Links are recognised before the trailing slash is looked at, so a link whose target ends
        // in a slash is not taken for a folder.
        if (auto arrow = entry.find(" -> "); arrow != std::string::npos) {
            stdfs::create_directories((root / entry.substr(0, arrow)).parent_path());
            // The target is stored as written and resolves from the link's own folder: "w/.git ->
            // real" points at w/real. A target that does not exist, such as "gone", gives a
            // dangling link.
            stdfs::create_symlink(entry.substr(arrow + 4), root / entry.substr(0, arrow));
        } else if (entry.ends_with('/')) {
            stdfs::create_directories(root / entry);
        } else {
            stdfs::create_directories((root / entry).parent_path());
            std::ofstream(root / entry) << "x";
        }
    }
}

TEST(ThemesDir, TheNearestFolderWithAMarkerWinsElseTheHome) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        std::string cwd;   // below the root
        std::string want;  // below the root; the temporary home's .tarvenix/themes is ".tarvenix/themes"
    };
    // In the first case the search starts at w/site/src and passes w/site, whose themes folder is
    // no marker, before w/.git settles on w/themes. Markers are weighed by distance and not by
    // kind: in the fifth case CMakeLists.txt in w/in is reached before .git in w.
    for (const auto& c : std::initializer_list<Case>{
             {"a .git folder two levels up beats a themes folder one level up",
              {"w/.git/", "w/site/themes/", "w/site/src/"},
              "w/site/src",
              "w/themes"},
             {"a .git file counts", {"w/.git", "w/a/"}, "w/a", "w/themes"},
             {"the build manifest and the roadmap together", {"w/CMakeLists.txt", "w/MVP_ROADMAP.md"}, "w", "w/themes"},
             {"the roadmap alone, in the working folder itself", {"w/MVP_ROADMAP.md", "w/x/"}, "w", "w/themes"},
             {"the nearer of two marked folders",
              {"w/.git/", "w/in/CMakeLists.txt", "w/in/deep/"},
              "w/in/deep",
              "w/in/themes"},
             {"a link to a marker counts", {"w/real/", "w/.git -> real", "w/a/"}, "w/a", "w/themes"},
             {"a dangling link is no marker", {"w/.git -> gone", "w/a/"}, "w/a", ".tarvenix/themes"},
             {"a marker below the working folder is not looked at", {"w/sub/.git/"}, "w", ".tarvenix/themes"},
             {"no marker anywhere up to the root", {"w/a/themes/"}, "w/a", ".tarvenix/themes"},
         }) {
        SCOPED_TRACE(c.what);
        testing::TempHome temp;  // the working folder moves into it, far from any checkout
        build(temp.path(), c.entries);
        // The case's tree has to exist before this call, because current_path throws when the
        // folder is missing.
        stdfs::current_path(temp.path() / c.cwd);
        EXPECT_EQ(themes_dir(), temp.path() / c.want);
        EXPECT_FALSE(stdfs::exists(temp.path() / c.want)) << "the folder is not created";
    }
}

TEST(ThemesDir, WithoutAMarkerTheProfileFolderDecides) {
    struct Case {
        const char* what;
        std::optional<std::string> userprofile, home;
        stdfs::path want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"USERPROFILE first", "/profiles/u", "/home/u", "/profiles/u/.tarvenix/themes"},
             {"HOME when USERPROFILE is not set", std::nullopt, "/home/u", "/home/u/.tarvenix/themes"},
             {"USERPROFILE that is not UTF-8 is passed over", "/profiles/\xff", "/home/u", "/home/u/.tarvenix/themes"},
             {"an empty USERPROFILE counts as set", "", "/home/u", ".tarvenix/themes"},
             {"neither usable", std::nullopt, std::nullopt, "./.tarvenix/themes"},
         }) {
        SCOPED_TRACE(c.what);
        testing::TempHome temp;
        // An absent optional unsets the variable, while an empty string sets it to nothing. The
        // two lead to different results below.
        c.userprofile ? env::set("USERPROFILE", *c.userprofile) : env::unset("USERPROFILE");
        c.home ? env::set("HOME", *c.home) : env::unset("HOME");
        // An empty USERPROFILE gives ".tarvenix/themes", while no usable variable gives
        // "./.tarvenix/themes". These compare as different paths, so the exact form matters.
        EXPECT_EQ(themes_dir(), c.want);
    }
}

}  // namespace
}  // namespace tarvenix::config
