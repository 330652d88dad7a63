// What the program asks of the operating system for its state files and its time: the calls
// that common/fs and the clock make go through the installed Env, so that a test can put a
// double there that fails a chosen call or holds a clock it moves. Unless a test installs
// another, the installed one is real(), which makes the system calls and nothing more.
#pragma once

#include <chrono>
#include <cstddef>
#include <sys/types.h>

namespace tarvenix::os {

using Clock = std::chrono::system_clock;

class Env {
public:
    // The file calls, each as the system call of its name: -1 (or false) with errno set.
    virtual int open(const char* path, int flags, mode_t mode) = 0;
    virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
    virtual int fsync(int fd) = 0;
    // With `replace` false, never over an existing entry (EEXIST), as renameat2 with
    // RENAME_NOREPLACE; EINVAL where the file system cannot promise that.
    virtual int rename(const char* from, const char* to, bool replace) = 0;
    // flock(2).
    virtual int lock(int fd, int operation) = 0;

    // The wall clock, and a pause measured on it.
    virtual Clock::time_point now() = 0;
    virtual void sleep(Clock::duration how_long) = 0;

protected:
    // Never destroyed through this type; so the real one needs no destruction at exit, when
    // late writes may still use it.
    ~Env() = default;
};

// The operating system's.
Env& real();
// The installed one.
Env& current();

// Installs `env` for as long as it lives, then the one before it again. For tests: install it
// before the threads that use it start and let them end before it goes.
class Installed {
public:
    explicit Installed(Env& env);
    ~Installed();
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

private:
    Env* previous_;
};

}  // namespace tarvenix::os
