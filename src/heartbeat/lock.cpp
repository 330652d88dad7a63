#include "heartbeat/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fs.h"
#include "config/paths.h"

namespace tarvenix::heartbeat {
namespace {

std::chrono::system_clock::time_point modified(const struct stat& st) {
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::filesystem::path heartbeat_lock_path(std::string_view agent) {
    return config::data_dir() / ("heartbeat_" + std::string(agent) + ".lock");
}

HeartbeatLock::HeartbeatLock(HeartbeatLock&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_) {}

void HeartbeatLock::release() {
    if (path_.empty()) return;
    auto path = std::exchange(path_, {});
    {
        // Under the sidecar lock no take-over comes between the check and the removal.
        auto guard = fs::FileLock::acquire(path);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
            ::unlink(path.c_str());  // a failure leaves the file to age out
        }
    }
    ::close(std::exchange(fd_, -1));
}

std::optional<HeartbeatLock> acquire_heartbeat_lock(const std::filesystem::path& path, const LockClock& clock) {
    // The sidecar lock makes the look at the file, a take-over and the creation one step
    // for every process of this home; the exclusive create alone already keeps two runs
    // from both making a missing file.
    auto guard = fs::FileLock::acquire(path);
    if (!guard) return std::nullopt;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        auto mtime = modified(st);
        auto now = clock();
        if (mtime <= now && now - mtime < kStaleLockAge) return std::nullopt;
        ::unlink(path.c_str());  // left over; a failure makes the exclusive create below fail
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    if (!write_all(fd, std::to_string(::getpid())) || ::fstat(fd, &st) != 0) {
        ::unlink(path.c_str());
        ::close(fd);
        return std::nullopt;
    }
    return HeartbeatLock(path, fd, st.st_dev, st.st_ino);
}

}  // namespace tarvenix::heartbeat
