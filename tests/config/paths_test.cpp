/*
 * Checks where the program's folders and files are resolved from the environment and how agent
 * folders are listed. Expected paths are built from the fixture's temporary folder, and each
 * resolver is called again after an environment or disk change, so its result has to follow the
 * current state.
 */
#include "config/paths.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "support/temp_home.h"

namespace tarvenix::config {
namespace {

using testing::TempHomeTest;
namespace env = platform::env;

TEST_F(TempHomeTest, HomeFollowsUserProfileThenHomeThenCurrentFolder) {
    EXPECT_EQ(home_dir(), temp_.path() / ".tarvenix");
    env::set("USERPROFILE", "/profiles/op");
    EXPECT_EQ(home_dir(), std::filesystem::path("/profiles/op/.tarvenix"));
    env::set("USERPROFILE", "");  // set but empty: relative to the current folder, HOME ignored
    EXPECT_EQ(home_dir(), std::filesystem::path(".tarvenix"));
    env::unset("USERPROFILE");
    env::unset("HOME");
    // With neither variable set the base is ".", and path equality compares element by element, so
    // "./.tarvenix" differs from the ".tarvenix" of the empty case.
    EXPECT_EQ(home_dir(), std::filesystem::path("./.tarvenix"));
}

TEST_F(TempHomeTest, ResolversComputeWithoutCreating) {
    auto home = temp_.path() / ".tarvenix";
    auto dirs = workspace_dirs();
    EXPECT_EQ(dirs[0], home / "data");
    EXPECT_EQ(dirs[1], home / "static");
    EXPECT_EQ(config_path(), home / "config.toml");
    EXPECT_EQ(agent_config_path("Beta"), home / "persona" / "Beta" / "config.toml");
    EXPECT_FALSE(std::filesystem::exists(home));
}

TEST_F(TempHomeTest, AgentFoldersInByteOrderWithAlphaFirst) {
    EXPECT_EQ(list_agent_folders(), std::vector<std::string>{"Alpha"});
    auto persona = persona_dir();
    for (auto name : {"beta", "Alpha", "Zed", "target"}) std::filesystem::create_directories(persona / name);
    temp_.write(".tarvenix/persona/notes.txt", "x");
    // Removing the target leaves this link dangling. Neither it nor the link to a real folder may
    // be listed.
    std::filesystem::create_directory_symlink(persona / "target", persona / "link");
    std::filesystem::remove(persona / "target");
    std::filesystem::create_directories(temp_.path() / "elsewhere");
    std::filesystem::create_directory_symlink(temp_.path() / "elsewhere", persona / "linked");
    EXPECT_EQ(list_agent_folders(), (std::vector<std::string>{"Alpha", "Zed", "beta"}));

    for (auto name : {"Alpha", "Zed", "beta"}) std::filesystem::remove(persona / name);
    // Alpha is gone from disk yet still heads the list, and "alpha" counts as another agent.
    std::filesystem::create_directories(persona / "alpha");
    EXPECT_EQ(list_agent_folders(), (std::vector<std::string>{"Alpha", "alpha"}));
}

}  // namespace
}  // namespace tarvenix::config
