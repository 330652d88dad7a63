/*
 * Spawns a program with its output and error streams on pipes and lets a test wait for text, send
 * signals and collect the exit code. A reader thread appends what arrives to out_ and err_ under
 * mutex_ and notifies grown_, on which the waiting methods sleep. When both pipes have ended it
 * sets drained_, and wait_exit holds back its answer for that until its deadline. reaped_ keeps
 * the destructor from signalling a pid that was already collected.
 */
#include "support/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "platform/env.h"

namespace tarvenix::testing {

DaemonProcess::DaemonProcess(const std::vector<std::string>& args) : DaemonProcess(TARVENIX_BINARY, args) {}

DaemonProcess::DaemonProcess(std::string binary, const std::vector<std::string>& args) {
    int out[2], err[2];
    // Close-on-exec keeps the pipes' original descriptors out of the child; the copies dup2 makes
    // as 1 and 2 lack the flag and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> words = {std::move(binary)};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change or go away before the spawn.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The test's HOME lives in the program's environment overlay, not the process's.
    std::vector<std::string> env = platform::env::snapshot();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    reader_ = std::thread([this] {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0 && !stop_) {
            // The 50 ms limit lets the loop notice stop_ even when no output comes.
            if (::poll(fds, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    // poll skips a negative descriptor, so an ended stream no longer wakes the
                    // loop; the descriptor itself stays in out_fd_ or err_fd_ for the destructor
                    // to close.
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard lock(mutex_);
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
                grown_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        drained_ = open == 0;
        grown_.notify_all();
    });
}

DaemonProcess::~DaemonProcess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A process that inherited the pipes can keep them open after the child is gone, so the reader
    // is told to stop rather than left to wait for their end. The descriptors are closed only
    // after the join, while nobody polls them.
    stop_ = true;
    reader_.join();
    ::close(out_fd_);
    ::close(err_fd_);
}

bool DaemonProcess::wait_for(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout) {
    // Woken by the reader, so that a benchmark of the start sees the line when it comes.
    std::unique_lock lock(mutex_);
    const std::string& s = stream == "out" ? out_ : err_;
    return grown_.wait_for(lock, timeout, [&] { return s.find(text) != std::string::npos; });
}

bool DaemonProcess::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) {
    return wait_for("out", text, timeout);
}

bool DaemonProcess::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) {
    return wait_for("err", text, timeout);
}

std::optional<std::uint16_t> DaemonProcess::wait_for_port(std::chrono::milliseconds timeout) {
    // The closing \n makes the match wait for the whole number: if a read ends after "80" of
    // "8080", nothing matches until the rest of the line arrives.
    static const std::regex line(R"(Web interface listening on http://[^:\s]+:(\d+)\n)");
    std::unique_lock lock(mutex_);
    // The match holds iterators into out_, so it is read while the lock still keeps the reader
    // from appending.
    std::smatch m;
    if (!grown_.wait_for(lock, timeout, [&] { return std::regex_search(out_, m, line); })) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

std::string DaemonProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string DaemonProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

void DaemonProcess::signal(int number) { ::kill(pid_, number); }

int DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            reaped_ = true;
            // What it wrote last may still be in the pipes: a caller reads its output next.
            std::unique_lock lock(mutex_);
            // Shares the deadline of the exit wait; if the pipes are still open by then, the exit
            // code is returned all the same.
            grown_.wait_until(lock, deadline, [&] { return drained_; });
            // Death by a signal gives -1, the same answer as a timeout.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tarvenix::testing
