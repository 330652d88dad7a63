#include "common/fs.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/child_processes.h"
#include "support/temp_home.h"
#include "support/test_env.h"

namespace tarvenix {
namespace {

using testing::TempHomeTest;

TEST_F(TempHomeTest, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
    auto file = temp_.path() / "a" / "b" / "f.txt";
    ASSERT_TRUE(fs::create_dirs(file.parent_path()));
    ASSERT_TRUE(fs::write_file_atomic(file, "first", 0600));
    ASSERT_TRUE(fs::write_file_atomic(file, "second", 0600));
    EXPECT_EQ(*fs::read_file(file), "second");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(TempHomeTest, FileErrorsCarryTheOsText) {
    auto missing = fs::read_file(temp_.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::write_file_atomic(temp_.path() / "no" / "dir" / "f", "x"));
}

TEST_F(TempHomeTest, ReadsWholeFilesOfAnySize) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{200001}}) {
        std::string bytes(size, 'x');
        for (size_t i = 0; i < size; i += 97) bytes[i] = static_cast<char>('a' + i % 26);
        auto file = temp_.path() / "f";
        ASSERT_TRUE(fs::write_file_atomic(file, bytes));
        EXPECT_EQ(fs::read_file(file), bytes) << size;
    }
    // Files that report no size still read whole.
    auto status = fs::read_file("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("Name:"));
    EXPECT_NE(status->find("VmRSS:"), std::string::npos);
}

TEST_F(TempHomeTest, MoveAsideNeverReplacesAnExistingName) {
    auto file = temp_.path() / "f.json";
    auto name = [&](std::string_view suffix) { return temp_.path() / ("f.json.corrupt-42" + std::string(suffix)); };
    ASSERT_TRUE(fs::write_file_atomic(name(""), "earlier"));
    ASSERT_TRUE(fs::write_file_atomic(name("-2"), "earlier 2"));
    ASSERT_TRUE(fs::write_file_atomic(file, "bad"));

    auto moved = fs::move_aside(file, 42);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, name("-3"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(fs::read_file(name("")), "earlier");
    EXPECT_EQ(fs::read_file(name("-2")), "earlier 2");
    EXPECT_EQ(fs::read_file(name("-3")), "bad");

    // A folder in the file's place moves too; a missing file is no error and moves nothing.
    std::filesystem::create_directory(file);
    EXPECT_EQ(fs::move_aside(file, 43).value(), temp_.path() / "f.json.corrupt-43");
    EXPECT_EQ(fs::move_aside(file, 44).value(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "f.json.corrupt-44"));
}

// A kill between creating and renaming a temporary file leaves a full copy behind for good
// unless a later save of the same file clears it; one that is still being written is kept.
TEST_F(TempHomeTest, AtomicWriteRemovesStaleTemporariesOfItsFileOnly) {
    struct Case {
        const char* name;
        bool stale;
        bool kept;
    };
    const std::initializer_list<Case> cases{
        {".f.json.tmp-0123456789abcdef", true, false},         // its writer died
        {".f.json.tmp-fedcba9876543210", false, true},         // another writer's, in progress
        {".g.json.tmp-0123456789abcdef", true, true},          // another file's
        {".f.json.tmp-abc.tmp-0123456789abcdef", true, true},  // the file "f.json.tmp-abc"'s
        {"f.json.tmp-0123456789abcdef", true, true},           // not a temporary name at all
    };
    const timespec two_minutes_ago{std::time(nullptr) - 120, 0};
    for (const auto& c : cases) {
        ASSERT_TRUE(fs::write_file_atomic(temp_.path() / c.name, "partial copy"));
        if (c.stale) {
            const timespec times[2] = {two_minutes_ago, two_minutes_ago};
            ASSERT_EQ(::utimensat(AT_FDCWD, (temp_.path() / c.name).c_str(), times, 0), 0);
        }
    }
    ASSERT_TRUE(fs::write_file_atomic(temp_.path() / "f.json", "whole"));
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(temp_.path() / c.name), c.kept) << c.name;
    EXPECT_EQ(fs::read_file(temp_.path() / "f.json"), "whole");
}

// A folder is built under a temporary name and appears whole or not at all: it never takes
// the place of what has its name meanwhile, and one given up leaves nothing.
TEST_F(TempHomeTest, TempFolderAppearsWholeAndNeverReplaces) {
    const auto final_path = temp_.path() / "persona" / "Beta";
    {
        auto building = fs::TempFolder::create(final_path);
        ASSERT_TRUE(building) << building.error().message();
        EXPECT_TRUE(fs::is_temp_name(building->path().filename().string())) << building->path();
        ASSERT_TRUE(fs::write_file_atomic(building->path() / "IDENTITY.md", "me"));
        EXPECT_FALSE(fs::entry_exists(final_path));
        ASSERT_TRUE(building->publish());
    }
    EXPECT_EQ(fs::read_file(final_path / "IDENTITY.md"), "me");
    {
        auto second = fs::TempFolder::create(final_path);
        ASSERT_TRUE(second);
        auto published = second->publish();
        ASSERT_FALSE(published);
        EXPECT_EQ(published.error().message(), "File exists (os error 17)");
    }  // given up: removed
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(final_path.parent_path()), {}), 1);

    ASSERT_TRUE(fs::remove_out_of_sight(final_path));
    EXPECT_TRUE(std::filesystem::is_empty(final_path.parent_path()));
}

// While one holder has the lock, another FileLock of this process and one of another process
// both wait for it; the lock file stays, for the owner only.
TEST_F(TempHomeTest, FileLockExcludesOtherThreadsAndProcessesUntilReleased) {
    const auto file = temp_.path() / "state.json";
    const auto lock_file = temp_.path() / ".state.json.lock";
    EXPECT_EQ(fs::lock_path(file), lock_file);
    for (bool other_process : {false, true}) {
        SCOPED_TRACE(other_process ? "another process" : "another thread");
        auto take = [&](int) { return fs::FileLock::acquire(file).has_value(); };
        // Forked before the lock is taken, so that the child does not share it.
        std::optional<testing::ChildProcesses> child;
        if (other_process) child.emplace(1, take);
        std::future<bool> thread;
        bool waited = false;
        {
            auto held = fs::FileLock::acquire(file);
            ASSERT_TRUE(held) << held.error().message();
            struct stat st;
            ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            if (other_process) {
                child->start();
            } else {
                thread = std::async(std::launch::async, take, 0);
            }
            waited = testing::wait_for_lock_waiter(lock_file);
        }  // released here, so a failure above cannot leave the other holder stuck
        EXPECT_TRUE(waited) << "the second holder did not wait for the lock";
        EXPECT_TRUE(other_process ? child->wait() : thread.get());
        EXPECT_TRUE(std::filesystem::exists(lock_file));
    }
}

TEST_F(TempHomeTest, FileLockFailuresNameTheLockFile) {
    ASSERT_TRUE(fs::write_file_atomic(temp_.path() / "plain", "x"));
    std::filesystem::create_symlink(temp_.path() / "elsewhere", temp_.path() / ".linked.json.lock");
    struct Case {
        std::filesystem::path file;
        std::string want;
    };
    for (const auto& c : std::initializer_list<Case>{
             // What a write into the missing folder would say.
             {temp_.path() / "missing" / "f.json", "No such file or directory (os error 2)"},
             {temp_.path() / "plain" / "f.json", "Failed to lock " +
                                                     (temp_.path() / "plain" / ".f.json.lock").string() +
                                                     ": Not a directory (os error 20)"},
             {temp_.path() / "linked.json", "Failed to lock " + (temp_.path() / ".linked.json.lock").string() +
                                                ": Too many levels of symbolic links (os error 40)"},
         }) {
        auto lock = fs::FileLock::acquire(c.file);
        ASSERT_FALSE(lock) << c.file;
        EXPECT_EQ(lock.error().message(), c.want);
    }
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "elsewhere"));
}

// Whatever step of a save fails, the old file stays whole, no temporary file is left, and the
// error is that step's; a failed lock says which file.
TEST_F(TempHomeTest, AFailedStepOfASaveLeavesTheOldFileAndSaysWhy) {
    using testing::Call;
    const auto file = temp_.path() / "d" / "state.json";
    ASSERT_TRUE(fs::create_dirs(file.parent_path()));
    struct Case {
        Call call;
        int error;
        std::string want;
        std::string path_part;  // of the one call that fails
    };
    for (const auto& c : std::initializer_list<Case>{
             {Call::Open, EMFILE, "Too many open files (os error 24)", ".state.json.tmp-"},
             {Call::Write, ENOSPC, "No space left on device (os error 28)", ""},
             {Call::Fsync, EIO, "Input/output error (os error 5)", ""},
             {Call::Rename, EIO, "Input/output error (os error 5)", ""},
         }) {
        ASSERT_TRUE(fs::write_file_atomic(file, "old"));
        testing::TestEnv env;
        env.fail(c.call, c.error, 1, 1, c.path_part);
        auto saved = fs::write_file_atomic(file, "new");
        ASSERT_FALSE(saved) << c.want;
        EXPECT_EQ(saved.error().message(), c.want);
        EXPECT_EQ(fs::read_file(file).value(), "old");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1) << c.want;
        // A passing failure: the next save writes.
        ASSERT_TRUE(fs::write_file_atomic(file, "new"));
        EXPECT_EQ(fs::read_file(file).value(), "new");
    }
    testing::TestEnv env;
    env.fail(Call::Open, EMFILE, 1, testing::kEvery, ".state.json.lock");
    auto lock = fs::FileLock::acquire(file);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(),
              "Failed to lock " + fs::lock_path(file).string() + ": Too many open files (os error 24)");
    auto read = fs::read_file(file);
    EXPECT_TRUE(read) << "only the lock file's opens fail";
}

}  // namespace
}  // namespace tarvenix
