#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/byte_size.h"
#include "common/utf8.h"
#include "platform/env.h"

namespace tarvenix::platform {
namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct SpawnAttrs {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnAttrs() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnAttrs() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// One output stream: the first `limit` bytes and one more, so that the cut can be placed
// on a character boundary; anything after that is drained and dropped, so that the child
// never blocks on a full pipe.
struct Capture {
    size_t limit;
    std::string bytes;
    bool truncated = false;

    void add(const char* data, size_t n) {
        if (truncated) return;
        size_t room = limit - bytes.size();  // never negative: the cut ends the keeping
        if (n <= room) {
            bytes.append(data, n);
            return;
        }
        bytes.append(data, room + 1);
        truncated = true;
    }

    std::string text() const {
        if (!truncated) return utf8::lossy(bytes);
        return utf8::lossy(utf8::cut(bytes, limit)) + "\n[output truncated at " + byte_size_text(limit) + "]";
    }
};

}  // namespace

Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty() || argv[0].empty()) return fail("No program to run");

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    SpawnAttrs sa;
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.discard_output) {
        posix_spawn_file_actions_addopen(&sa.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&sa.actions, 1, 2);
    } else {
        posix_spawn_file_actions_adddup2(&sa.actions, out_w.fd, 1);
        posix_spawn_file_actions_adddup2(&sa.actions, err_w.fd, 2);
    }
    // The child starts with 0 to 2 only, whatever this process holds without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
    if (options.working_dir) {
        posix_spawn_file_actions_addchdir_np(&sa.actions, options.working_dir->c_str());
    }
    posix_spawnattr_setpgroup(&sa.attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> env = env::snapshot();
    for (const auto& [k, v] : options.extra_env) {
        std::erase_if(env, [&](const std::string& e) { return e.size() > k.size() && e.compare(0, k.size(), k) == 0 && e[k.size()] == '='; });
        env.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argp[0], &sa.actions, &sa.attr, argp.data(), envp.data());
    if (rc != 0) return fail(os_error_text(rc));
    out_w.reset();
    err_w.reset();
    if (options.discard_output) {
        out_r.reset();
        err_r.reset();
    }

    ProcessResult result;
    Capture out{options.max_output}, err{options.max_output};
    const bool has_deadline = options.timeout.has_value();
    const auto deadline = has_deadline ? std::chrono::steady_clock::now() + *options.timeout
                                       : std::chrono::steady_clock::time_point::max();
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        pollfd fds[2];
        int n = 0;
        if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
        int wait_ms = -1;
        if (has_deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
        }
        int ready = ::poll(fds, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (has_deadline && std::chrono::steady_clock::now() >= deadline) {
                result.timed_out = true;
                ::kill(-pid, SIGKILL);
                break;
            }
            continue;
        }
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Fd& src = fds[i].fd == out_r.fd ? out_r : err_r;
            Capture& dst = fds[i].fd == out_r.fd ? out : err;
            ssize_t got = ::read(src.fd, buf, sizeof buf);
            if (got > 0) {
                dst.add(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                src.reset();
            }
        }
    }

    // The child may close its pipes and run on: the deadline still holds.
    int status = 0;
    for (;;) {
        bool watching = has_deadline && !result.timed_out;
        pid_t done = ::waitpid(pid, &status, watching ? WNOHANG : 0);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        if (done == 0 && watching) {
            if (std::chrono::steady_clock::now() >= deadline) {
                result.timed_out = true;
                ::kill(-pid, SIGKILL);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = out.text();
    result.err = err.text();
    result.out_truncated = out.truncated;
    result.err_truncated = err.truncated;
    return result;
}

Result<ProcessResult> run_shell(const std::string& command, const ProcessOptions& options) {
    return run_process({"/bin/sh", "-c", command}, options);
}

}  // namespace tarvenix::platform
