// The lock file data/heartbeat_<agent>.lock that keeps two runs of one agent apart, across
// threads and across processes that share the home. It holds the owner's process id; one
// 601 seconds old or older (or dated in the future) is left over from a run that never ended
// and is taken over.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace tarvenix::heartbeat {

inline constexpr std::chrono::seconds kStaleLockAge{601};

// <home>/data/heartbeat_<agent>.lock; the agent name must already be a valid one.
std::filesystem::path heartbeat_lock_path(std::string_view agent);

using LockClock = std::function<std::chrono::system_clock::time_point()>;

// An owned lock file; removed when released or dropped, unless another run has taken it
// over since (then it is no longer this lock's file and stays).
class HeartbeatLock {
public:
    HeartbeatLock(HeartbeatLock&& other) noexcept;
    HeartbeatLock& operator=(HeartbeatLock&&) = delete;
    ~HeartbeatLock() { release(); }

    void release();

private:
    friend std::optional<HeartbeatLock> acquire_heartbeat_lock(const std::filesystem::path&, const LockClock&);
    HeartbeatLock(std::filesystem::path path, int fd, dev_t dev, ino_t ino)
        : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}

    std::filesystem::path path_;  // empty once released
    // The file as this lock made it, kept open so that its inode number cannot pass to a
    // file made after a take-over.
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// The lock when this run may proceed, none when a fresh lock is held or the file cannot be
// made. The file is made with O_EXCL; replacing a stale one and removing one's own happen
// under a short flock on a sidecar file, so of several processes that find the same stale
// lock exactly one takes it over. `clock` is the system clock the age is measured on, read
// once the sidecar lock is held: a time read before the wait would make a lock file that
// another process made meanwhile look dated ahead.
std::optional<HeartbeatLock> acquire_heartbeat_lock(const std::filesystem::path& path,
                                                    const LockClock& clock = std::chrono::system_clock::now);

}  // namespace tarvenix::heartbeat
