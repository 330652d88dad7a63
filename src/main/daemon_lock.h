// One daemon per home: the daemon holds an exclusive lock on a file in the home folder for
// its whole life. The kernel releases it at any exit, a kill included. Command-line runs
// never take it.
#pragma once

#include <filesystem>
#include <utility>

#include "common/error.h"

namespace tarvenix::main {

class DaemonLock {
public:
    // Takes the lock of <home>/.daemon.lock without waiting and writes this process's id into
    // the file. Fails with "Another Tarvenix daemon is already running on this home (pid N)"
    // while another process holds it, or with the OS error when the file cannot be opened.
    static Result<DaemonLock> acquire(const std::filesystem::path& home);

    DaemonLock(DaemonLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DaemonLock& operator=(DaemonLock&&) = delete;
    DaemonLock(const DaemonLock&) = delete;
    ~DaemonLock();

private:
    explicit DaemonLock(int fd) : fd_(fd) {}
    int fd_ = -1;  // the open lock file (close-on-exec, so no child keeps it); closing releases it
};

}  // namespace tarvenix::main
