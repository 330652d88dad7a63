/*
 * Starts the binary on its own pseudo-terminal and gathers what it prints into one growing string.
 * Only expect() reads the terminal, so the screen moves on only while a test waits there or in
 * finish(). finish() takes the exit status, and the destructor kills a child that still runs.
 */
#include "support/pty_program.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/env.h"

namespace tarvenix::testing {
namespace {

constexpr int kTries = 400;  // of 50 ms each
constexpr auto kTry = std::chrono::milliseconds(50);

}  // namespace

PtyProgram::PtyProgram(std::vector<std::string> args) {
    std::vector<std::string> env = platform::env::snapshot();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("NO_COLOR="); });
    env.push_back("NO_COLOR=1");
    // Both pointer arrays are built before the fork, since the child of a threaded process may
    // only make async-signal-safe calls until execve. They point into env and args, which must not
    // change from here on.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), TARVENIX_BINARY);
    std::vector<char*> argv;
    for (auto& w : args) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

PtyProgram::~PtyProgram() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

void PtyProgram::type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }

bool PtyProgram::expect(std::string_view text, size_t times) {
    char buf[1024];
    for (int i = 0; i < kTries && count(text) < times; ++i) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kTry.count())) <= 0) continue;
        ssize_t n = ::read(master_, buf, sizeof buf);
        // Linux reports EIO on the master once the child's side is closed, so an error is a normal
        // end of output too.
        if (n <= 0) break;
        std::copy_if(buf, buf + n, std::back_inserter(screen_), [](char c) { return c != '\r'; });
    }
    return count(text) >= times;
}

size_t PtyProgram::count(std::string_view text) const {
    size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (size_t at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + 1)) ++n;
    return n;
}

int PtyProgram::finish() {
    // Waiting for a text the program does not print reads its output to the end; a child blocked
    // on a full terminal could not exit.
    expect("\x01never shown");
    int status = -1;
    for (int i = 0; i < kTries; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(kTry);
    }
    return -1;
}

}  // namespace tarvenix::testing
