/*
 * Starts the built program on a temporary home and checks its exit code, both output streams and
 * what is left on disk. A test lays out files through `temp_`, calls `run_program`, then compares.
 * Tests in which the program cleans up beside itself or deletes itself first copy
 * `TARVENIX_BINARY` into the temporary folder and pass that path, so the built file is not
 * touched. Table-driven tests share one home between their cases unless the loop clears it, so the
 * order of cases can matter. The last test calls `finish` directly, without a child process.
 */
#include "main/app.h"

#include <functional>

#include <gtest/gtest.h>

#include "config/config.h"
#include "db/database.h"
#include "diagnostics/doctor_kit.h"
#include "main/help.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "support/test_data.h"
#include "update/update_install.h"

namespace tarvenix::main {
namespace {

using testing::run_program;
using testing::TempHomeTest;
using testing::test_data;

// These words are answered before start-up creates anything. Words after the first are ignored:
// `help me please` prints the same text as `--help`.
TEST_F(TempHomeTest, EarlyWordsAnswerWithoutTouchingState) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string help = test_data("main/help.txt");
    const std::string service = std::string(kServiceMessage);
    for (const auto& c : std::vector<Case>{
             {{"help", "me", "please"}, help}, {{"-h"}, help}, {{"--help"}, help}, {{"service", "install"}, service}}) {
        auto r = run_program(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "");
    }
    // The expected text is taken from `kServiceMessage` itself, so the comparison above cannot
    // notice a change to the constant. The length in bytes is the independent check.
    EXPECT_EQ(service.size(), 80u);
    // Checked after the loop, so a home created by just one of the four runs is enough to fail.
    EXPECT_FALSE(std::filesystem::exists(temp_.home()));
}

// A missing or unknown sub-command prints a usage line and still exits with 0. `agent
// decommission` without a name gets the usage line of `agent delete`, while the unknown `agent
// rename` gets the general one.
TEST_F(TempHomeTest, UsageLinesComeAfterTheCommonStartUp) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    for (const auto& c : std::vector<Case>{
             {{"agent"}, "Usage: tarvenix agent [onboard|list|delete <name>]\n"},
             {{"agent", "rename"}, "Usage: tarvenix agent [onboard|list|delete <name>]\n"},
             {{"agent", "delete"}, "Usage: tarvenix agent delete <agent_name>\n"},
             {{"agent", "decommission"}, "Usage: tarvenix agent delete <agent_name>\n"},
             {{"memory", "add"}, "Usage: tarvenix memory add <content>\n"},
             {{"memory"}, "Usage: tarvenix memory [list|add <content>|clear]\n"},
         }) {
        auto r = run_program(c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
    // The commands above did nothing but print usage, so the database and Alpha's persona folder
    // can only come from the start-up that runs before a command looks at its arguments.
    EXPECT_TRUE(std::filesystem::exists(temp_.home() / "data" / "tarvenix.db"));
    EXPECT_TRUE(std::filesystem::exists(temp_.home() / "persona" / "Alpha" / "SOUL.md"));
}

TEST_F(TempHomeTest, DatabaseFailureEndsEveryCommandWithTheErrorReport) {
    // A regular file under this name makes it impossible to create the folder, so start-up fails
    // before there is a database.
    temp_.write(".tarvenix/data", "a file where the data folder belongs");
    // Two management commands and a free-text prompt: the failure has to stop them alike, with
    // nothing on standard output.
    for (const auto& args : std::vector<std::vector<std::string>>{{"config"}, {"agent"}, {"what", "is", "2+2"}}) {
        auto r = run_program(args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        // `rfind` with position 0 can only match at the very start, which makes this a prefix
        // test. The full wording is compared in DatabaseFailureAtStartNamesTheStepAndTheFile.
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
    }
}

// An episodes table of an older layout cannot take the indexes that start-up adds: the
// program starts all the same, and the doctor can still repair and report.
TEST_F(TempHomeTest, AnOldEpisodesTableStopsNoCommand) {
    testing::StandInTools tools(temp_.path() / "bin");
    testing::HeldPort port;
    // The first run creates the config and the database that the steps below change. The test
    // process works on the same home, so `load_config` and `open_database` reach the files of the
    // program.
    ASSERT_EQ(run_program({"agent", "list"}).exit_code, 0);
    auto c = config::load_config();
    c.gateway_port = port.port();
    ASSERT_TRUE(config::save_config(c));
    {
        // The handle lives only in this block, so it is gone before the program opens the same
        // database below.
        auto db = db::open_database();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("DROP TABLE episodes"));
        // The table has no `session_id` column. That is the column the doctor has to name further
        // down.
        ASSERT_TRUE(
            db->execute("CREATE TABLE episodes (id TEXT PRIMARY KEY, timestamp INTEGER NOT NULL, "
                        "agent_name TEXT NOT NULL, task TEXT NOT NULL, outcome TEXT NOT NULL)"));
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"agent", "list"}, {"config"}, {"doctor", "--fix"}}) {
        auto r = run_program(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << "\n" << r.err;
        // The ordinary commands must not bother the user with the failed index. For the doctor the
        // text is allowed, but on standard output as a finding, not on standard error.
        EXPECT_EQ(r.err.find("no such column"), std::string::npos) << r.err;
        if (args[0] == "doctor") {
            // Repair and report do not exclude each other: the run ends with exit code 0 and the
            // success line, and still lists the database as unusable. The finding is checked in
            // two pieces, which leaves the text between them open.
            EXPECT_NE(r.out.find("✅ System repair completed successfully!"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("[Configuration] tarvenix.db - SQLite database cannot be used: "), std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find(": no such column: session_id\n"), std::string::npos) << r.out;
        }
    }
}

// Start-up passes through three steps: create the folder, open the file, create the tables. Each
// case lets the steps before its own succeed, so the message shows which one failed, with the
// system's or SQLite's reason below it.
TEST_F(TempHomeTest, DatabaseFailureAtStartNamesTheStepAndTheFile) {
    const auto data = temp_.home() / "data";
    const auto file = data / "tarvenix.db";
    struct Case {
        std::function<void()> block;
        std::string err;
    };
    // A file in place of the folder gives EEXIST, which is 17 on Linux. A folder in place of the
    // database cannot be opened. The 4096 bytes of `x` do open, because SQLite reads the header
    // only when the file is first used, so that error belongs to the table step.
    for (const auto& c : std::vector<Case>{
             {[&] { temp_.write(".tarvenix/data", "a file where the data folder belongs"); },
              "Error: Failed to create the data folder " + data.string() +
                  "\n\nCaused by:\n    File exists (os error 17)\n"},
             {[&] { std::filesystem::create_directories(file); },
              "Error: Failed to open database " + file.string() + "\n\nCaused by:\n    unable to open database file\n"},
             {[&] { temp_.write(".tarvenix/data/tarvenix.db", std::string(4096, 'x')); },
              "Error: Failed to create the database tables in " + file.string() +
                  "\n\nCaused by:\n    file is not a database\n"},
         }) {
        // The obstacle of the previous case has to go first: a file left at `data`, for example,
        // would keep the next case from creating `data/tarvenix.db` below it.
        std::filesystem::remove_all(temp_.home());
        c.block();
        auto r = run_program({"agent"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// What an installation leaves beside the program (the previous version, and the copies of one
// cut short by a kill) goes at the next start, unless an installation holds the program's slot.
TEST_F(TempHomeTest, UpdateLeftoversAreRemovedAtAnyStart) {
    auto dir = temp_.path() / "bin";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(TARVENIX_BINARY, dir / "tarvenix");
    // The names that count as leftovers: the `.old` program, and `.tarvenix.update-` followed by
    // six characters.
    const std::vector<std::string> leftovers = {"tarvenix.exe.old", ".tarvenix.update-Ab12Cd",
                                                ".tarvenix.update-000000"};
    // Near misses that must survive: another program's name, no leading dot, four characters after
    // the dash instead of six, and an unrelated file.
    const std::vector<std::string> others = {".tarvenixd.update-Ab12Cd", "tarvenix.update-Ab12Cd",
                                             ".tarvenix.update-Ab12", ".other.update-Ab12Cd", "notes.txt"};
    auto write_all = [&] {
        for (const auto& name : leftovers) temp_.write("bin/" + name, "part of a program");
        for (const auto& name : others) temp_.write("bin/" + name, "not ours");
    };
    write_all();
    {
        // The slot is held until the end of this block. A program started meanwhile must leave the
        // files alone, since the running installation may still need them.
        auto held = update::InstallSlot::try_take(dir / "tarvenix");  // an installation under way
        ASSERT_TRUE(held);
        EXPECT_EQ(run_program({"help"}, {}, dir / "tarvenix").exit_code, 0);
        for (const auto& name : leftovers) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    }
    // The same command as before; the only difference is that the slot is free again. Even `help`,
    // which leaves the home untouched, does this clean-up.
    auto r = run_program({"help"}, {}, dir / "tarvenix");
    EXPECT_EQ(r.exit_code, 0);
    for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}

TEST_F(TempHomeTest, FullUninstallRemovesHomeAndProgram) {
    auto dir = temp_.path() / "bin";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(TARVENIX_BINARY, dir / "tarvenix");
    const std::string service = std::string(kServiceMessage);

    temp_.write("bin/.tarvenix.lock", "");  // the installations' lock beside the program
    // Nothing has written to the home yet, so this run covers an uninstall without app data. It
    // skips that step and still removes the program and the lock file.
    auto none = run_program({"uninstall", "--full"}, {}, dir / "tarvenix");
    EXPECT_FALSE(std::filesystem::exists(dir / ".tarvenix.lock"));
    // The whole output is compared here, including the service message, which appears twice in a
    // row. The second run checks only the part about the data folder.
    EXPECT_EQ(none.out, "🗑️ Starting full uninstallation of Tarvenix...\n" + service + service +
                            "App data directory not found. Skipping.\nScheduling executable self-deletion...\n"
                            "✅ Tarvenix has been fully uninstalled from your system.\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "tarvenix"));

    // The first run deleted its own executable, so the second needs a new copy.
    std::filesystem::copy_file(TARVENIX_BINARY, dir / "tarvenix");
    // One file is enough to make the home exist. Its content is not valid TOML, and the uninstall
    // has to work all the same.
    temp_.write(".tarvenix/config.toml", "x");
    auto full = run_program({"uninstall", "--full", "now"}, {}, dir / "tarvenix");
    EXPECT_EQ(full.exit_code, 0);
    EXPECT_NE(
        full.out.find("Deleting app data directory: " + temp_.home().string() + "\n✅ App data directory deleted.\n"),
        std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(temp_.home()));
    EXPECT_FALSE(std::filesystem::exists(dir / "tarvenix"));
}

// ~/.tarvenix as a link: the data lies where it points, and that is what must go, unless
// the link points at a folder holding far more than the app data.
TEST_F(TempHomeTest, FullUninstallFollowsALinkedHomeOrRefusesAndSaysSo) {
    // `deleted` tells whether the target and its files must be gone afterwards, and `lines` is the
    // output from just after the "Deleting app data directory" line to the end.
    struct Case {
        std::string name;
        std::filesystem::path target;    // below the temporary HOME
        std::vector<std::string> files;  // what the target holds; none: the target is a file
        bool deleted;
        std::string lines;
    };
    const auto root = temp_.path();
    const std::string partly =
        "Scheduling executable self-deletion...\n"
        "⚠️ Tarvenix was only partly uninstalled: the app data directory remains.\n";
    // Left without an ending because the refusing cases append their own reason, followed by
    // `partly`.
    const std::string failed = "⚠️ Failed to delete app data directory: " + temp_.home().string();
    // The first two targets hold the same two files, yet only the first is deleted: HOME also
    // holds other things, such as `bin`. In `Documents` there is a `data/tarvenix.db.bak`, which
    // does not count as app data. A target that is a file stays as well.
    const std::vector<Case> cases = {
        {"a link to the data elsewhere",
         "elsewhere/tarvenix-data",
         {"master.key", "data/tarvenix.db"},
         true,
         "✅ App data directory deleted.\nScheduling executable self-deletion...\n"
         "✅ Tarvenix has been fully uninstalled from your system.\n"},
        {"a link to HOME itself",
         ".",
         {"master.key", "data/tarvenix.db"},
         false,
         failed + " is a link to " + root.string() + ", which holds more than the app data\n" + partly},
        {"a link to a folder of other things",
         "Documents",
         {"notes.txt", "data/tarvenix.db.bak"},
         false,
         failed + " is a link to " + (root / "Documents").string() + ", which holds no app data\n" + partly},
        {"a link to a file",
         "notes.txt",
         {},
         false,
         failed + " was a link to the file " + (root / "notes.txt").string() + ", which stays\n" + partly},
    };
    auto dir = root / "bin";
    for (const auto& c : cases) {
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(TARVENIX_BINARY, dir / "tarvenix",
                                   std::filesystem::copy_options::overwrite_existing);
        // For the target `.` this path ends in `/.`, while the expected message names plain
        // `root`, so the program has to print the resolved folder and not the text of the link.
        auto data = root / c.target;
        // The target and its files share one fate: either all of them are gone afterwards or all
        // of them remain.
        std::vector<std::filesystem::path> kept = {data};
        for (const auto& f : c.files) {
            temp_.write(c.target / f, "rows and credentials");
            kept.push_back(data / f);
        }
        if (c.files.empty()) temp_.write(c.target, "a note");
        std::filesystem::create_directory_symlink(data, temp_.home());

        auto r = run_program({"uninstall", "--full"}, {}, dir / "tarvenix");
        EXPECT_EQ(r.exit_code, 0) << c.name;
        const std::string head = "Deleting app data directory: " + temp_.home().string() + "\n";
        EXPECT_TRUE(r.out.ends_with(head + c.lines)) << c.name << "\n" << r.out;
        for (const auto& f : kept) EXPECT_EQ(std::filesystem::exists(f), !c.deleted) << c.name << ": " << f;
        // `symlink_status` looks at the link itself and not at its target. The link survives only
        // where a folder was refused. It is gone after a deletion, and also when it pointed at a
        // file, where just the file stays.
        EXPECT_EQ(std::filesystem::is_symlink(std::filesystem::symlink_status(temp_.home())),
                  !c.deleted && !c.files.empty())
            << c.name;
        // Creating the next link would throw if this one were still there. When the program has
        // already removed it, `remove` returns false and does no harm.
        std::filesystem::remove(temp_.home());
    }
}

// The previous version, started again by the watcher of a failed update, says why.
TEST_F(TempHomeTest, ARolledBackUpdateIsLoggedAtErrorOnStart) {
    auto r = run_program({"help"}, {{"TARVENIX_UPDATE_FAILED", "the new version ended before it was listening"}});
    EXPECT_EQ(r.exit_code, 0);
    const std::string message =
        "Update rolled back: the new version ended before it was listening; the previous version runs again.\n";
    auto at = r.out.find(message);
    ASSERT_NE(at, std::string::npos) << r.out;
    auto start = r.out.rfind('\n', at) + 1;  // npos + 1 at the first line
    // Takes only what stands before the message on its line, so the level has to come from the log
    // prefix and not from another record.
    auto line = r.out.substr(start, at - start);
    EXPECT_NE(line.find("error"), std::string::npos) << line;
}

TEST(Finish, ReportsErrorsWithTheirCauses) {
    ::testing::internal::CaptureStderr();
    // The latest context becomes the headline and the original error moves below "Caused by:". An
    // empty result is success and gives 0.
    EXPECT_EQ(finish(fail(Error("disk full").context("Failed to start"))), 1);
    // The leading `::` is needed: inside this namespace a plain `testing` means
    // `tarvenix::testing`, which is not GoogleTest.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: Failed to start\n\nCaused by:\n    disk full\n");
    EXPECT_EQ(finish({}), 0);
}

}  // namespace
}  // namespace tarvenix::main
