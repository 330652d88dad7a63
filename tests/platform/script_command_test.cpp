/*
 * Checks which command line is built to run a script, against a PATH the tests fill with small
 * shell scripts of their own. A case first installs its programs, which makes a folder and turns
 * it into the whole PATH, then calls script_command and compares the words it returns. The scripts
 * under /s are not created, so the choice rests on their names.
 */
#include "platform/script_command.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "support/temp_home.h"

namespace tarvenix::platform {
namespace {

namespace stdfs = std::filesystem;
using Command = std::vector<std::string>;

// PATH holds only a folder with the interpreters a case installs. An interpreter found is named
// by its full path; one that is not found stays a bare name.
class ScriptCommandTest : public testing::TempHomeTest {
protected:
    ScriptCommandTest() : saved_path_(env::get("PATH")) {}
    ~ScriptCommandTest() override {
        if (saved_path_) env::set("PATH", *saved_path_);
    }

    stdfs::path install(const std::vector<std::string>& programs) {
        std::vector<std::pair<std::string, std::string>> scripts;
        for (const auto& p : programs) scripts.emplace_back(p, "#!/bin/sh\n");
        return install_scripts(scripts);
    }

    // Programs with a body of their own: {name, body}.
    stdfs::path install_scripts(const std::vector<std::pair<std::string, std::string>>& programs) {
        // Each call gets a new folder, bin1, then bin2 and so on, so a program installed by an
        // earlier case cannot be found by a later one.
        stdfs::path bin = temp_.path() / ("bin" + std::to_string(++folders_));
        stdfs::create_directories(bin);
        for (const auto& [name, body] : programs) {
            temp_.write(bin.filename() / name, body);
            stdfs::permissions(bin / name, stdfs::perms::owner_all);
        }
        env::set("PATH", bin.string());
        return bin;
    }

private:
    std::optional<std::string> saved_path_;
    int folders_ = 0;
};

// Extensions are matched with their case: job.PY is not taken as Python and goes to bash. No
// extension at all, as in job or .profile, means Python.
TEST_F(ScriptCommandTest, PicksTheInterpreterByExtension) {
    struct Case {
        std::vector<std::string> installed;
        std::string script;
        Command want;
    };
    const Case cases[] = {
        {{"python", "python3", "bash"}, "/s/job.py", {"python", "/s/job.py"}},
        {{"python3"}, "/s/job.py", {"python3", "/s/job.py"}},
        {{}, "/s/job.py", {"python3", "/s/job.py"}},
        {{"python"}, "/s/job", {"python", "/s/job"}},
        {{"python"}, "/s/.profile", {"python", "/s/.profile"}},
        {{"python", "bash"}, "/s/job.PY", {"bash", "/s/job.PY"}},
        {{"bash"}, "/s/job.sh", {"bash", "/s/job.sh"}},
        {{}, "/s/job.sh", {"sh", "/s/job.sh"}},
        {{"pwsh"}, "/s/job.ps1", {"pwsh", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "/s/job.ps1"}},
    };
    for (const auto& c : cases) {
        stdfs::path bin = install(c.installed);
        Command want = c.want;
        // The table holds bare names, so an installed interpreter gets its folder here: python3 in
        // the second case becomes bin2/python3 under the temporary home, while in the third, with
        // nothing installed, it stays python3.
        if (std::ranges::find(c.installed, want[0]) != c.installed.end()) want[0] = (bin / want[0]).string();
        auto command = script_command(c.script);
        ASSERT_TRUE(command) << c.script << ": " << command.error().message();
        EXPECT_EQ(*command, want) << c.script;
    }
}

// A `python` on PATH counts only when it starts; its exit status does not matter. The probe
// runs at every call with the one argument "--version".
TEST_F(ScriptCommandTest, ProbesPythonByStartingIt) {
    const std::string log = (temp_.path() / "probe.log").string();
    struct Case {
        std::string python_body;
        std::string want;
    };
    const Case cases[] = {
        {"#!/no/such/interpreter\n", "python3"},
        {"#!/bin/sh\nexit 3\n", "python"},
        {"#!/bin/sh\necho \"$#:$1\" >> '" + log + "'\n", "python"},
    };
    for (const auto& c : cases) {
        stdfs::path bin = install_scripts({{"python", c.python_body}, {"python3", "#!/bin/sh\n"}});
        auto command = script_command("/s/job.py");
        ASSERT_TRUE(command) << command.error().message();
        EXPECT_EQ(*command, (Command{(bin / c.want).string(), "/s/job.py"})) << c.python_body;
    }
    // PATH still holds the folder of the last case, so this call probes the logging python a
    // second time. A remembered result would leave just one line in the log.
    ASSERT_TRUE(script_command("/s/again"));
    EXPECT_EQ(temp_.read("probe.log"), "1:--version\n1:--version\n");
}

TEST_F(ScriptCommandTest, PowerShellScriptWithoutPowerShellFails) {
    // With bash and python at hand the script must still fail, unlike job.sh, which gets sh when
    // bash is absent.
    install({"bash", "python"});
    auto command = script_command("/s/job.ps1");
    ASSERT_FALSE(command);
    EXPECT_NE(command.error().message().find("pwsh"), std::string::npos);
}

}  // namespace
}  // namespace tarvenix::platform
