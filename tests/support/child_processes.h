// Real child processes for tests of files that several processes share, and a look at who
// waits for a file lock.
#pragma once

#include <filesystem>
#include <functional>
#include <sys/types.h>
#include <vector>

namespace tarvenix::testing {

// Forks `count` children that wait for start() and then, all at once, each run body(index)
// and leave by _exit: status 0 when body returned true. Nothing of gtest runs in them, so
// bodies report through their answer. Fork before the test starts threads, and before it
// takes a file lock: a child shares the parent's open files, and with them its locks.
class ChildProcesses {
public:
    ChildProcesses(int count, const std::function<bool(int)>& body);
    ~ChildProcesses();  // kills and reaps any child still running
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;

    void start();
    // Starts the children if need be and waits for every one, in a bounded loop; true when
    // all were forked and ended with 0.
    bool wait();
    // The process of child `index`, and how it ended (a waitpid status) once wait() saw it end;
    // -1 before.
    pid_t pid(int index) const { return pids_.at(static_cast<size_t>(index)); }
    int status(int index) const { return statuses_.at(static_cast<size_t>(index)); }

private:
    std::vector<pid_t> pids_;
    std::vector<int> statuses_;
    std::vector<pid_t> running_;
    int gate_ = -1;  // the write end the children wait on; closing it starts them
    bool all_ok_ = true;
};

// Waits, in a bounded loop, until some process or thread blocks in flock on `lock_file` (a
// "->" line of /proc/locks); false when none does within the bound.
bool wait_for_lock_waiter(const std::filesystem::path& lock_file);

}  // namespace tarvenix::testing
