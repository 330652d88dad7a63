/*
 * Forwards file, lock and clock calls to the system, reached through one process-wide pointer that
 * starts at a static object. Installed swaps the pointer with release order and current() loads it
 * with acquire order, so a thread that sees a new Env also sees what was written to it before.
 * Nested Installed objects must end in reverse order, because each puts back the pointer it found.
 */
#include "common/os.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace tarvenix::os {
namespace {

class RealEnv final : public Env {
public:
    int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
    ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
    int fsync(int fd) override { return ::fsync(fd); }
    int rename(const char* from, const char* to, bool replace) override {
        if (replace) return ::rename(from, to);
        return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    }
    int lock(int fd, int operation) override { return ::flock(fd, operation); }
    Clock::time_point now() override { return Clock::now(); }
    void sleep(Clock::duration how_long) override { std::this_thread::sleep_for(how_long); }
};

// Made before any other static object and never destroyed.
static_assert(std::is_trivially_destructible_v<RealEnv>);
constinit RealEnv real_env;
// Read by every call, changed only by Installed.
constinit std::atomic<Env*> installed{&real_env};

}  // namespace

Env& real() { return real_env; }

Env& current() { return *installed.load(std::memory_order_acquire); }

// One atomic exchange both installs the new pointer and yields the old one.
Installed::Installed(Env& env) : previous_(installed.exchange(&env, std::memory_order_acq_rel)) {}

Installed::~Installed() { installed.store(previous_, std::memory_order_release); }

}  // namespace tarvenix::os
