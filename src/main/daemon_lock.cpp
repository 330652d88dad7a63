#include "main/daemon_lock.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "common/fs.h"

namespace tarvenix::main {
namespace {

constexpr std::string_view kLockFile = ".daemon.lock";

// The id the holder wrote, or "unknown": it writes it just after it took the lock.
std::string holder_pid(const std::filesystem::path& file) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto text = fs::read_file(file);
        if (text && !text->empty() && text->back() == '\n') return text->substr(0, text->size() - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "unknown";
}

}  // namespace

Result<DaemonLock> DaemonLock::acquire(const std::filesystem::path& home) {
    const auto file = home / kLockFile;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A read-only home still locks: flock needs no write access.
    if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(Error(os_error_text(errno)).context("Failed to lock " + file.string()));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) {
            return fail("Another Tarvenix daemon is already running on this home (pid " + holder_pid(file) + ")");
        }
        return fail(Error(os_error_text(code)).context("Failed to lock " + file.string()));
    }
    // A reader takes the text as whole once it ends in a line end. Where it cannot be written
    // (a full or read-only disk) the lock holds all the same; only the refusal's id is stale.
    const std::string pid = std::to_string(::getpid()) + "\n";
    bool written =
        ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
    (void)written;
    return DaemonLock(fd);
}

DaemonLock::~DaemonLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarvenix::main
