#include "platform/script_command.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "support/temp_home.h"

namespace tarvenix::platform {
namespace {

namespace fs = std::filesystem;
using Command = std::vector<std::string>;

// PATH holds only a folder with the interpreters a case installs.
class ScriptCommandTest : public testing::TempHomeTest {
protected:
    ScriptCommandTest() : saved_path_(env::get("PATH")) {}
    ~ScriptCommandTest() override {
        if (saved_path_) env::set("PATH", *saved_path_);
    }

    void install(const std::vector<std::string>& programs) {
        fs::path bin = temp_.path() / ("bin" + std::to_string(++folders_));
        fs::create_directories(bin);
        for (const auto& p : programs) {
            temp_.write(bin.filename() / p, "#!/bin/sh\n");
            fs::permissions(bin / p, fs::perms::owner_all);
        }
        env::set("PATH", bin.string());
    }

private:
    std::optional<std::string> saved_path_;
    int folders_ = 0;
};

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
        install(c.installed);
        auto command = script_command(c.script);
        ASSERT_TRUE(command) << c.script << ": " << command.error().message();
        EXPECT_EQ(*command, c.want) << c.script;
    }
}

TEST_F(ScriptCommandTest, PowerShellScriptWithoutPowerShellFails) {
    install({"bash", "python"});
    auto command = script_command("/s/job.ps1");
    ASSERT_FALSE(command);
    EXPECT_NE(command.error().message().find("pwsh"), std::string::npos);
}

}  // namespace
}  // namespace tarvenix::platform
