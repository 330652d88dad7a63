#include "heartbeat/lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "common/fs.h"
#include "support/child_processes.h"
#include "support/temp_home.h"

namespace tarvenix::heartbeat {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class HeartbeatLockTest : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(fs::create_dirs(temp_.home() / "data")); }

    // A lock file left by process 12345, last changed at `mtime`.
    void leftover(std::chrono::system_clock::time_point mtime) const {
        temp_.write(stdfs::path(".tarvenix") / "data" / "heartbeat_Alpha.lock", "12345");
        auto since = mtime.time_since_epoch();
        auto secs = std::chrono::floor<std::chrono::seconds>(since);
        timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
        times[0].tv_nsec = times[1].tv_nsec =
            std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
        ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    }
    std::string content() const { return fs::read_file(path_).value_or("<none>"); }

    const stdfs::path path_ = heartbeat_lock_path("Alpha");
    const std::string pid_ = std::to_string(::getpid());
};

TEST_F(HeartbeatLockTest, LivesInTheDataFolderAndHoldsTheProcessId) {
    EXPECT_EQ(path_, temp_.home() / "data" / "heartbeat_Alpha.lock");
    auto lock = acquire_heartbeat_lock(path_);
    ASSERT_TRUE(lock);
    EXPECT_EQ(content(), pid_);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_FALSE(acquire_heartbeat_lock(path_)) << "a held lock is not given twice";
    lock->release();
    EXPECT_FALSE(stdfs::exists(path_));
    {
        auto again = acquire_heartbeat_lock(path_);
        ASSERT_TRUE(again);
    }
    EXPECT_FALSE(stdfs::exists(path_)) << "dropping the lock removes its file";
}

TEST_F(HeartbeatLockTest, ALeftoverLockIsTakenOverOnlyFrom601SecondsOrWhenDatedAhead) {
    const auto now = std::chrono::system_clock::now();
    struct Case {
        std::chrono::milliseconds age;
        bool taken;
    };
    for (auto [age, taken] : std::initializer_list<Case>{{0ms, false},
                                                         {600s, false},
                                                         {600'999ms, false},
                                                         {601s, true},
                                                         {10'000s, true},
                                                         {-5s, true},
                                                         {-1ms, true}}) {
        leftover(now - age);
        auto lock = acquire_heartbeat_lock(path_, [now] { return now; });
        EXPECT_EQ(lock.has_value(), taken) << age.count() << " ms old";
        EXPECT_EQ(content(), taken ? pid_ : "12345") << age.count() << " ms old";
    }
}

TEST_F(HeartbeatLockTest, ReleaseLeavesALockThatAnotherRunTookOver) {
    auto first = acquire_heartbeat_lock(path_);
    ASSERT_TRUE(first);
    // Much later by another clock: the first run's lock looks left over.
    auto second = acquire_heartbeat_lock(path_, [] { return std::chrono::system_clock::now() + 700s; });
    ASSERT_TRUE(second);
    first->release();
    EXPECT_TRUE(stdfs::exists(path_)) << "the first run removed the second run's lock";
    second->release();
    EXPECT_FALSE(stdfs::exists(path_));
}

TEST_F(HeartbeatLockTest, AFileThatCannotBeMadeCountsAsHeld) {
    stdfs::remove_all(temp_.home() / "data");
    EXPECT_FALSE(acquire_heartbeat_lock(path_));
    ASSERT_TRUE(fs::create_dirs(temp_.home() / "data"));
    stdfs::create_directory(path_);  // something that is no file and cannot be replaced
    EXPECT_FALSE(acquire_heartbeat_lock(path_, [] { return std::chrono::system_clock::now() + 1000s; }));
}

// Processes of one home that race for the same lock, missing or left over: one wins.
TEST_F(HeartbeatLockTest, OfManyProcessesExactlyOneGetsTheLock) {
    for (bool stale : {false, true}) {
        if (stale) leftover(std::chrono::system_clock::now() - 1000s);
        auto winners = temp_.home() / (stale ? "winners-stale" : "winners-missing");
        stdfs::create_directory(winners);
        tarvenix::testing::ChildProcesses children(8, [&](int i) {
            auto lock = acquire_heartbeat_lock(path_);
            if (lock) {
                new HeartbeatLock(std::move(*lock));  // held until the child leaves by _exit
                int fd = ::open((winners / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
                if (fd < 0) return false;
                ::close(fd);
            }
            return true;
        });
        ASSERT_TRUE(children.wait());
        auto count = std::distance(stdfs::directory_iterator(winners), stdfs::directory_iterator());
        EXPECT_EQ(count, 1) << (stale ? "left-over lock" : "missing lock");
        std::string holder = content();
        EXPECT_NE(holder, "12345");
        EXPECT_NE(holder, pid_);
        stdfs::remove(path_);
    }
}

}  // namespace
}  // namespace tarvenix::heartbeat
