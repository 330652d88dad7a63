#include "platform/program_path.h"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "support/temp_home.h"

namespace tarvenix::platform {
namespace {

namespace stdfs = std::filesystem;

// a/ holds a plain file and a folder named like programs, b/ the executable; the working
// folder is the temporary home, which holds one too.
class FindProgramTest : public testing::TempHomeTest {
protected:
    void SetUp() override {
        saved_ = env::get("PATH");
        make("a/tool", stdfs::perms::owner_read | stdfs::perms::owner_write);
        stdfs::create_directories(temp_.path() / "a" / "dir");
        make("b/tool", stdfs::perms::owner_all);
        make("b/dir", stdfs::perms::owner_all);
        make("here", stdfs::perms::owner_all);
    }
    void TearDown() override {
        if (saved_)
            env::set("PATH", *saved_);
        else
            env::unset("PATH");
    }
    void make(const std::string& name, stdfs::perms perms) {
        temp_.write(name, "#!/bin/sh\n");
        stdfs::permissions(temp_.path() / name, perms);
    }
    std::optional<std::string> saved_;
};

TEST_F(FindProgramTest, TakesTheFirstExecutableFileAlongTheProgramsPath) {
    const std::string a = (temp_.path() / "a").string(), b = (temp_.path() / "b").string();
    struct Case {
        std::optional<std::string> path;
        std::string program;
        std::optional<stdfs::path> want;
    };
    const Case cases[] = {
        {a + ":" + b, "tool", stdfs::path(b) / "tool"},  // not executable in a/
        {a + ":" + b, "dir", stdfs::path(b) / "dir"},    // a folder is no program
        {b + ":" + a, "tool", stdfs::path(b) / "tool"},
        {a, "tool", std::nullopt},
        {a + "::" + b, "here", stdfs::path(".") / "here"},  // an empty entry is the working folder
        {b, "here", std::nullopt},
        {std::nullopt, "here", std::nullopt},
        {std::nullopt, "sh", stdfs::path("/bin/sh")},
        {b, "b/tool", std::nullopt},  // a name with a folder is not searched for
        {b, "", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.path)
            env::set("PATH", *c.path);
        else
            env::unset("PATH");
        EXPECT_EQ(find_program(c.program), c.want) << c.path.value_or("<unset>") << " " << c.program;
    }
}

}  // namespace
}  // namespace tarvenix::platform
