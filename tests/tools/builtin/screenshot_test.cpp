/*
 * Tests the screenshot tool without a real display by putting small shell scripts in the place of
 * the capture programs. The fixture writes the scripts, points PATH at their folder and sets the
 * display variables; the tool then picks one and runs it. What ran is read from calls.log, and
 * what was saved from the data folder. Together the tests cover the file name check, the choice of
 * program, the saved path and a program that exits with an error.
 */
#include "tools/builtin/screenshot.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "support/temp_home.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;
namespace env = platform::env;

// Fake capture programs on a PATH of their own: each notes its name and arguments in calls.log
// and writes the file its last argument names (without ImageMagick's "png:" prefix).
class ScreenshotToolTest : public testing::TempHomeTest {
protected:
    void SetUp() override {
        // The old values are saved before install and show replace them; an empty optional stands
        // for a variable that was not set.
        for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "PATH"}) saved_.emplace_back(name, env::get(name));
        stdfs::create_directories(temp_.home() / "data");
        install({"grim", "import", "scrot"});
        show(":1", "wayland-1");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                env::set(name, *value);
            else
                env::unset(name);
        }
    }

    // Replaces the whole set: the folder is removed first, so a program from an earlier call can't
    // be found again. `status` is the exit code of every script installed here.
    void install(const std::set<std::string>& programs, int status = 0) {
        stdfs::path bin = temp_.path() / "bin";
        stdfs::remove_all(bin);
        stdfs::create_directories(bin);
        for (const auto& p : programs) {
            // The script relies on shell built-ins alone, as PATH holds nothing but this folder. A
            // call is logged as one line with each argument in brackets, such as "grim [-t] [png]
            // [/path]", so an argument with a blank in it stays recognizable. It writes two lines
            // to stderr whatever the exit code is.
            std::string script =
                "#!/bin/sh\nlog='" + (temp_.path() / "calls.log").string() + "'\n" +
                "printf '%s' \"${0##*/}\" >> \"$log\"; for a; do printf ' [%s]' \"$a\" >> \"$log\"; done\n"
                "echo >> \"$log\"\nfor a; do last=$a; done\nprintf 'PNG' > \"${last#png:}\"\n"
                "echo 'cannot capture: no output' >&2; echo second line >&2\nexit " +
                std::to_string(status) + "\n";
            temp_.write("bin/" + p, script);
            stdfs::permissions(bin / p, stdfs::perms::owner_all);
        }
        // PATH is replaced, not extended, so capture programs installed on the machine are out of
        // reach.
        env::set("PATH", bin.string());
    }
    // No value unsets the variable, while an empty string sets it to empty. The cases below need
    // both.
    static void show(std::optional<std::string> x11, std::optional<std::string> wayland) {
        for (auto [name, value] : {std::pair{"DISPLAY", x11}, std::pair{"WAYLAND_DISPLAY", wayland}}) {
            if (value)
                env::set(name, *value);
            else
                env::unset(name);
        }
    }
    // The tests rely on a missing log reading as "", which is how they see that nothing ran.
    std::string calls() const { return temp_.read("calls.log"); }
    std::string shot(const std::string& name) const { return (temp_.home() / "data" / name).string(); }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ScreenshotToolTest, RefusesANameThatIsNotPlainBeforeAnythingRuns) {
    // The names cover parent steps, folders, an absolute path, a backslash, a drive prefix, the
    // two dot names and a NUL. The length 6 keeps ".png" after the NUL.
    const std::string names[] = {"../up.png",  "sub/x.png", "/abs.png", "a\\b.png",
                                 "C:shot.png", ".",         "..",       std::string("x\0.png", 6)};
    for (const auto& name : names) {
        auto answer = ScreenshotTool().execute(Json{{"filename", name}});
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error().message(), "Path traversal detected") << name;
    }
    EXPECT_EQ(calls(), "");
}

TEST_F(ScreenshotToolTest, TakesTheFirstProgramThatFitsTheSession) {
    struct Case {
        std::optional<std::string> x11, wayland;
        std::set<std::string> installed;
        std::string want;  // the call noted, or the error
    };
    const std::string out = shot("screenshot.png");
    const std::string none =
        "No screenshot program found: install grim (Wayland), ImageMagick's import (X11) or scrot (X11)";
    // With WAYLAND_DISPLAY set, grim comes first; with DISPLAY set, import and then scrot follow.
    // With both set but grim missing, scrot is still used. A Wayland session alone never falls
    // back to the X11 programs, and an empty variable counts as unset.
    const Case cases[] = {
        {":1", "wayland-1", {"grim", "import", "scrot"}, "grim [-t] [png] [" + out + "]\n"},
        {":1", std::nullopt, {"grim", "import", "scrot"}, "import [-window] [root] [png:" + out + "]\n"},
        {":1", "", {"grim", "import", "scrot"}, "import [-window] [root] [png:" + out + "]\n"},
        {":1", std::nullopt, {"grim", "scrot"}, "scrot [--overwrite] [" + out + "]\n"},
        {":1", "wayland-1", {"scrot"}, "scrot [--overwrite] [" + out + "]\n"},
        {std::nullopt, "wayland-1", {"import", "scrot"}, none},
        {":1", "wayland-1", {}, none},
        {std::nullopt,
         std::nullopt,
         {"grim", "import", "scrot"},
         "No display to capture: neither WAYLAND_DISPLAY nor DISPLAY is set"},
        {"", "", {"grim", "import", "scrot"}, "No display to capture: neither WAYLAND_DISPLAY nor DISPLAY is set"},
    };
    for (const auto& c : cases) {
        // The scripts append to the log, so a line left by the row before would spoil the exact
        // comparison.
        stdfs::remove(temp_.path() / "calls.log");
        install(c.installed);
        show(c.x11, c.wayland);
        auto answer = ScreenshotTool().execute(Json::object());
        std::string label =
            c.x11.value_or("-") + "|" + c.wayland.value_or("-") + "|" + std::to_string(c.installed.size());
        // A logged call ends with a newline and the error texts do not, so the ending tells which
        // kind of row this is.
        if (c.want.ends_with("\n")) {
            ASSERT_TRUE(answer) << label << ": " << answer.error().message();
            EXPECT_EQ(calls(), c.want) << label;
        } else {
            ASSERT_FALSE(answer) << label;
            EXPECT_EQ(answer.error().message(), c.want) << label;
            EXPECT_EQ(calls(), "") << label;
        }
    }
}

TEST_F(ScreenshotToolTest, SavesUnderThePlainNameInTheDataFolder) {
    struct Case {
        Json input;
        std::string name;
    };
    // A name that is missing or no string gives the default screenshot.png. The apostrophe and
    // blank would break an unquoted shell command. "-t" is a plain name too and reaches the
    // program as part of a full path, so it can't be taken for an option.
    const Case cases[] = {
        {Json::object(), "screenshot.png"},        {Json("not an object"), "screenshot.png"},
        {Json{{"filename", 7}}, "screenshot.png"}, {Json{{"filename", "it's here.png"}}, "it's here.png"},
        {Json{{"filename", "-t"}}, "-t"},
    };
    for (const auto& c : cases) {
        // Three rows share screenshot.png, so the old file is removed to make sure that this call
        // wrote the one read below.
        stdfs::remove(shot(c.name));
        auto answer = ScreenshotTool().execute(c.input);
        ASSERT_TRUE(answer) << c.input.dump() << ": " << answer.error().message();
        EXPECT_EQ(*answer, "Screenshot saved successfully to: " + shot(c.name));
        EXPECT_EQ(temp_.read(stdfs::path(".tarvenix") / "data" / c.name), "PNG") << c.name;
    }
}

TEST_F(ScreenshotToolTest, AProgramThatFailsFailsTheCall) {
    // SetUp left a Wayland display set, so grim is chosen. The script still writes its file before
    // exiting with 1, which shows that the exit code decides. Of its two stderr lines the error
    // carries the first.
    install({"grim"}, 1);
    auto answer = ScreenshotTool().execute(Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Screenshot program grim failed: cannot capture: no output");
}

}  // namespace
}  // namespace tarvenix::tools
