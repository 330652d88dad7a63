/*
 * Forks children that block reading one shared pipe, releases them together by closing its write
 * end, and collects their exit statuses by polling. The constructor fills pids_ and statuses_ in
 * step, so one index serves both. wait() takes each child it reaps out of running_, which leaves
 * the destructor only those still to kill. A separate poll of /proc/locks tells a test when
 * somebody is blocked on a lock file.
 */
#include "support/child_processes.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarvenix::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kPolls = 12000;  // of 5 ms each: one minute
constexpr auto kPollInterval = 5ms;

}  // namespace

ChildProcesses::ChildProcesses(int count, const std::function<bool(int)>& body) {
    int gate[2];
    if (::pipe(gate) != 0) {
        all_ok_ = false;
        return;
    }
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid < 0) {
            all_ok_ = false;
            break;
        }
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            // Nothing is ever written to the gate: read returns 0 once no process holds a write
            // end, which is why the child closes its own copy first. Only an interrupted read is
            // repeated.
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {}
            ::_exit(body(i) ? 0 : 1);
        }
        running_.push_back(pid);
        pids_.push_back(pid);
        statuses_.push_back(-1);
    }
    ::close(gate[0]);
    gate_ = gate[1];
}

void ChildProcesses::start() {
    // Closing the gate's last writer ends every child's read at once.
    if (gate_ >= 0) ::close(gate_);
    gate_ = -1;
}

ChildProcesses::~ChildProcesses() {
    start();
    for (pid_t pid : running_) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

bool ChildProcesses::wait() {
    start();
    for (int poll = 0; poll < kPolls && !running_.empty(); ++poll) {
        std::erase_if(running_, [&](pid_t pid) {
            int status = 0;
            // WNOHANG gives 0 for a child still running, which keeps it in running_ for the next
            // poll.
            if (::waitpid(pid, &status, WNOHANG) != pid) return false;
            for (size_t i = 0; i < pids_.size(); ++i) {
                if (pids_[i] == pid) statuses_[i] = status;
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) all_ok_ = false;
            return true;
        });
        if (!running_.empty()) std::this_thread::sleep_for(kPollInterval);
    }
    return all_ok_ && running_.empty();
}

bool wait_for_lock_waiter(const std::filesystem::path& lock_file) {
    // 12000 / 6 = 2000 polls of 5 ms, so about ten seconds.
    for (int poll = 0; poll < kPolls / 6; ++poll) {
        struct stat st;
        if (::stat(lock_file.c_str(), &st) == 0) {
            // "1: -> FLOCK  ADVISORY  WRITE 4242 fe:00:123456 0 EOF": the inode ends the device field.
            const std::string inode = ":" + std::to_string(st.st_ino) + " ";
            std::ifstream locks("/proc/locks");
            for (std::string line; std::getline(locks, line);) {
                if (line.find(" -> ") != std::string::npos && line.find(inode) != std::string::npos) return true;
            }
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

}  // namespace tarvenix::testing
