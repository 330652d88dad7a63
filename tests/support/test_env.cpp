/*
 * Stands between the code under test and the operating system. Each file call first asks
 * faulted(), which counts it and may fail it with a chosen errno; otherwise it goes on to
 * os::real(). A held clock replaces real time, and sleeping threads wait on moved_ until advance()
 * brings the clock to their end. One mutex covers faults, counts and clock, and is released before
 * a real file call or sleep.
 */
#include "support/test_env.h"

#include <cerrno>
#include <string_view>
#include <utility>

namespace tarvenix::testing {

TestEnv::TestEnv() = default;
TestEnv::~TestEnv() = default;

void TestEnv::fail(Call call, int error, int nth, int times, std::string path_part) {
    std::lock_guard lock(mutex_);
    // nth counts from 1 and skip from 0: nth 2 with times 1 lets one matching call through, fails
    // the next and is then spent.
    faults_.push_back({call, error, nth - 1, times, std::move(path_part)});
}

void TestEnv::heal() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

int TestEnv::calls(Call call) const {
    std::lock_guard lock(mutex_);
    return calls_[static_cast<int>(call)];
}

bool TestEnv::faulted(Call call, const char* path, const char* other_path) {
    auto holds = [](const char* p, const std::string& part) {
        return p && std::string_view(p).find(part) != std::string_view::npos;
    };
    std::lock_guard lock(mutex_);
    ++calls_[static_cast<int>(call)];
    for (auto& f : faults_) {
        if (f.call != call) continue;
        // A null path never matches, so a fault with a path_part leaves writes, syncs and locks
        // alone.
        if (!f.path_part.empty() && !holds(path, f.path_part) && !holds(other_path, f.path_part)) continue;
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        if (f.times < 0) continue;  // spent
        // kEvery is 0, so a counted fault that comes down to 0 is set to -1; otherwise it would
        // fail calls without end.
        if (f.times != kEvery && --f.times == 0) f.times = -1;
        errno = f.error;
        return true;
    }
    return false;
}

int TestEnv::open(const char* path, int flags, mode_t mode) {
    return faulted(Call::Open, path) ? -1 : os::real().open(path, flags, mode);
}

ssize_t TestEnv::write(int fd, const void* data, std::size_t size) {
    return faulted(Call::Write) ? -1 : os::real().write(fd, data, size);
}

int TestEnv::fsync(int fd) { return faulted(Call::Fsync) ? -1 : os::real().fsync(fd); }

int TestEnv::rename(const char* from, const char* to, bool replace) {
    return faulted(Call::Rename, from, to) ? -1 : os::real().rename(from, to, replace);
}

int TestEnv::lock(int fd, int operation) { return faulted(Call::Lock) ? -1 : os::real().lock(fd, operation); }

void TestEnv::hold_clock(os::Clock::time_point at) {
    std::lock_guard lock(mutex_);
    held_ = at;
    moved_.notify_all();
}

void TestEnv::advance(os::Clock::duration by) {
    std::lock_guard lock(mutex_);
    if (held_) *held_ += by;
    moved_.notify_all();
}

// Wait here before advance(): a thread that goes to sleep later takes its end from the clock
// already moved.
bool TestEnv::wait_for_sleepers(std::size_t count) {
    std::unique_lock lock(mutex_);
    return moved_.wait_for(lock, std::chrono::minutes(1), [&] { return sleepers_ >= count; });
}

os::Clock::time_point TestEnv::now() {
    std::lock_guard lock(mutex_);
    return held_ ? *held_ : os::real().now();
}

void TestEnv::sleep(os::Clock::duration how_long) {
    std::unique_lock lock(mutex_);
    if (!held_) {
        lock.unlock();
        os::real().sleep(how_long);
        return;
    }
    // Held at 10 s, a sleep of 5 s ends at 15 s: an advance of 2 s wakes the thread only to wait
    // again, and 3 s more lets it return.
    const auto end = *held_ + how_long;
    ++sleepers_;
    // The same condition variable tells wait_for_sleepers() that the count has grown.
    moved_.notify_all();
    moved_.wait(lock, [&] { return *held_ >= end; });
    --sleepers_;
}

}  // namespace tarvenix::testing
