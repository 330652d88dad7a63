// An environment for tests, installed while it lives: the file calls go to the real system
// unless a fault was set for them, and the clock is the real one until the test holds it.
//
//   testing::TestEnv env;
//   env.fail(testing::Call::Write, ENOSPC);                     // the next write fails
//   env.fail(testing::Call::Open, EMFILE, 2, testing::kEvery);  // every open from the 2nd on
//   env.hold_clock(t); ...; env.advance(1s);                    // sleeps end as the clock moves
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/os.h"

namespace tarvenix::testing {

enum class Call { Open, Write, Fsync, Rename, Lock };

// As the `times` of a fault: every matching call from the nth on.
inline constexpr int kEvery = 0;

class TestEnv final : public os::Env {
public:
    TestEnv();
    ~TestEnv();
    TestEnv(const TestEnv&) = delete;
    TestEnv& operator=(const TestEnv&) = delete;

    // Fails `call` with `error`: its `nth` call from now on (1: the next) and the `times` - 1
    // after it (kEvery: all). With `path_part`, only the opens and renames whose path (either
    // one of a rename) holds it are counted and failed.
    void fail(Call call, int error, int nth = 1, int times = 1, std::string path_part = {});
    // Every call goes to the real system again.
    void heal();
    // The calls of that kind made since the environment was installed, failed ones too.
    int calls(Call call) const;

    // Stops the clock at `at`: from then on it moves only by advance(), and a sleep lasts
    // until the clock has moved past its end.
    void hold_clock(os::Clock::time_point at);
    void advance(os::Clock::duration by);
    // Blocks until `count` threads sleep on the held clock (false after a real minute).
    bool wait_for_sleepers(std::size_t count);

    int open(const char* path, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, std::size_t size) override;
    int fsync(int fd) override;
    int rename(const char* from, const char* to, bool replace) override;
    int lock(int fd, int operation) override;
    os::Clock::time_point now() override;
    void sleep(os::Clock::duration how_long) override;

private:
    struct Fault {
        Call call;
        int error;
        int skip;   // matching calls still to let through
        int times;  // failures still to give; kEvery: no end
        std::string path_part;
    };
    // Counts the call; true (errno set) when a fault fails it.
    bool faulted(Call call, const char* path = nullptr, const char* other_path = nullptr);

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable moved_;
    std::vector<Fault> faults_;
    int calls_[5] = {};
    std::optional<os::Clock::time_point> held_;
    std::size_t sleepers_ = 0;
    os::Installed installed_{*this};  // last: installed once the rest is ready
};

}  // namespace tarvenix::testing
