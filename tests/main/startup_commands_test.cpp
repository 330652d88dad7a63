// The autostart entry: where it lives and the Exec line a desktop session reads back.
#include "main/startup_commands.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace tarvenix::main {
namespace {

using testing::TempHomeTest;

// Returns the first Exec line whole, key included and without its newline, or an empty string when
// the entry has none.
std::string exec_line(const std::string& entry) {
    std::istringstream in(entry);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Exec=")) return line;
    }
    return "";
}

TEST(AutostartEntry, QuotesThePathForTheDesktopSession) {
    struct Case {
        std::string path;
        std::string exec;  // empty: refused
    };
    // Two layers of escaping add up. A quote in the path first becomes \" and then \\" in the
    // file; one backslash becomes two and then four. A percent sign is doubled because Exec reads
    // % as the start of a field code, so 100% turns into 100%%. Valid UTF-8 passes unchanged,
    // while a newline, a tab or the stray byte 0xff makes the path refused: a newline would start
    // a new key in the entry.
    for (const auto& c : std::vector<Case>{
             {"/opt/tarvenix/bin/tarvenix", R"(Exec="/opt/tarvenix/bin/tarvenix" server)"},
             {"/home/a b/it's/tarvenix", R"(Exec="/home/a b/it's/tarvenix" server)"},
             // Exec quoting needs \" \` \$ \\, and the file's own escaping doubles each backslash.
             {R"(/x/"q"/$HOME/`id`/a\b)", R"(Exec="/x/\\"q\\"/\\$HOME/\\`id\\`/a\\\\b" server)"},
             {"/x/100%/%f", R"(Exec="/x/100%%/%%f" server)"},
             {"/x/\xc3\xa9t\xc3\xa9/tarvenix", "Exec=\"/x/\xc3\xa9t\xc3\xa9/tarvenix\" server"},
             {"/x/line\nExec=/bin/evil", ""},
             {"/x/tab\there", ""},
             {"/x/\xff/tarvenix", ""},
         }) {
        auto entry = autostart_entry(c.path);
        // A refused path has no entry to look into, so the case ends once the message is checked.
        if (c.exec.empty()) {
            ASSERT_FALSE(entry) << c.path;
            EXPECT_EQ(entry.error().message(), "Invalid executable path");
            continue;
        }
        ASSERT_TRUE(entry) << c.path;
        EXPECT_EQ(exec_line(*entry), c.exec);
        // The group header has to be the very first line, since keys belong to the group above
        // them.
        EXPECT_TRUE(entry->starts_with("[Desktop Entry]\n"));
        EXPECT_NE(entry->find("\nType=Application\n"), std::string::npos);
    }
}

TEST_F(TempHomeTest, AutostartEntryFollowsXdgConfigHome) {
    struct Case {
        // Tells an unset variable from one that is set but empty; both must lead to the home's own
        // .config folder.
        std::optional<std::string> xdg;
        std::filesystem::path want;
    };
    const auto home_config = temp_.path() / ".config" / "autostart" / "tarvenix.desktop";
    // A relative value is ignored like an empty one, as the XDG rules accept absolute paths alone.
    // The last path is merely computed, so nothing is written below /srv.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, home_config},
             {"", home_config},
             {"relative/config", home_config},
             {"/srv/cfg", "/srv/cfg/autostart/tarvenix.desktop"},
         }) {
        // The variable belongs to the test process and outlives a round, so each row has to set or
        // clear it.
        if (c.xdg) {
            platform::env::set("XDG_CONFIG_HOME", *c.xdg);
        } else {
            platform::env::unset("XDG_CONFIG_HOME");
        }
        auto path = autostart_entry_path();
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, c.want) << c.xdg.value_or("(unset)");
    }
    // Clears the last row's value, which later tests in this process would otherwise inherit.
    platform::env::unset("XDG_CONFIG_HOME");
}

TEST_F(TempHomeTest, StartupWritesAndRemovesTheEntryOfThisProgram) {
    // The space in the folder name makes the quoting of the Exec line matter in a real run.
    auto dir = temp_.path() / "my bin";
    std::filesystem::create_directories(dir);
    // Running a copy shows that the entry names the program that was started, not a fixed install
    // path.
    std::filesystem::copy_file(TARVENIX_BINARY, dir / "tarvenix");
    // An empty value sends the child to .config in the temporary home, whatever the machine's own
    // setting is.
    const std::vector<std::pair<std::string, std::string>> no_xdg = {{"XDG_CONFIG_HOME", ""}};
    const auto file = temp_.path() / ".config" / "autostart" / "tarvenix.desktop";

    auto on = testing::run_program({"startup", "--enable"}, no_xdg, dir / "tarvenix");
    EXPECT_EQ(on.exit_code, 0) << on.err;
    EXPECT_EQ(on.out, "[+] Tarvenix registered successfully in XDG Autostart.\n");
    EXPECT_EQ(exec_line(temp_.read(".config/autostart/tarvenix.desktop")),
              "Exec=\"" + (dir / "tarvenix").string() + "\" server");

    // Without an enable argument the command removes the entry.
    auto off = testing::run_program({"startup"}, no_xdg, dir / "tarvenix");
    EXPECT_EQ(off.out, "[+] Tarvenix removed from XDG Autostart.\n");
    EXPECT_FALSE(std::filesystem::exists(file));

    // A folder in the entry's place is no entry: registering fails and says so, nothing is removed.
    std::filesystem::create_directories(file);
    // The word is accepted without dashes too. The failure shows in the text, while the exit code
    // stays 0.
    auto blocked = testing::run_program({"startup", "enable"}, no_xdg, dir / "tarvenix");
    EXPECT_EQ(blocked.exit_code, 0);
    EXPECT_EQ(blocked.out, "[-] Failed to register Tarvenix in XDG Autostart.\n");
    EXPECT_NE(blocked.err.find(file.string()), std::string::npos) << blocked.err;
    auto kept = testing::run_program({"startup"}, no_xdg, dir / "tarvenix");
    // No message, because nothing was removed.
    EXPECT_EQ(kept.out, "");
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

}  // namespace
}  // namespace tarvenix::main
