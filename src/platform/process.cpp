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
#include "platform/scheduling.h"

namespace tarvenix::platform {
namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The file actions and attributes of one spawn, destroyed only when their init succeeded.
struct SpawnAttrs {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_made = false;
    bool attr_made = false;
    SpawnAttrs() = default;
    SpawnAttrs(const SpawnAttrs&) = delete;
    SpawnAttrs& operator=(const SpawnAttrs&) = delete;
    ~SpawnAttrs() {
        if (actions_made) posix_spawn_file_actions_destroy(&actions);
        if (attr_made) posix_spawnattr_destroy(&attr);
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

// A started child: its process group leader, and the read ends of its output pipes (closed
// when the output is discarded).
struct Child {
    pid_t pid = 0;
    Fd out_r;
    Fd err_r;
};

// The error number of the first posix_spawn call that fails (they return it rather than set
// errno), or 0.
int prepare(SpawnAttrs& sa, const ProcessOptions& options, int out_w, int err_w) {
    auto* actions = &sa.actions;
    if (int rc = posix_spawn_file_actions_init(actions)) return rc;
    sa.actions_made = true;
    if (int rc = posix_spawnattr_init(&sa.attr)) return rc;
    sa.attr_made = true;
    if (int rc = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0)) return rc;
    if (options.discard_output) {
        if (int rc = posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0)) return rc;
        if (int rc = posix_spawn_file_actions_adddup2(actions, 1, 2)) return rc;
    } else {
        if (int rc = posix_spawn_file_actions_adddup2(actions, out_w, 1)) return rc;
        if (int rc = posix_spawn_file_actions_adddup2(actions, err_w, 2)) return rc;
    }
    // The child starts with 0 to 2 only, whatever this process holds without close-on-exec.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(actions, 3)) return rc;
    if (options.working_dir) {
        if (int rc = posix_spawn_file_actions_addchdir_np(actions, options.working_dir->c_str())) return rc;
    }
    if (int rc = posix_spawnattr_setpgroup(&sa.attr, 0)) return rc;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    if (int rc = posix_spawnattr_setsigdefault(&sa.attr, &defaults)) return rc;
    sigset_t none;
    sigemptyset(&none);
    if (int rc = posix_spawnattr_setsigmask(&sa.attr, &none)) return rc;
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // The daemon's scheduling is for its own threads' hand-offs, not the operator's programs.
    if (yields_when_woken()) {
        sched_param param{};
        if (int rc = posix_spawnattr_setschedpolicy(&sa.attr, SCHED_OTHER)) return rc;
        if (int rc = posix_spawnattr_setschedparam(&sa.attr, &param)) return rc;
        flags |= POSIX_SPAWN_SETSCHEDULER;
    }
    return posix_spawnattr_setflags(&sa.attr, flags);
}

// Starts `argv` in a process group of its own, its standard input on /dev/null and its output
// on two pipes (or /dev/null).
Result<Child> spawn(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    SpawnAttrs sa;
    if (int rc = prepare(sa, options, out_w.fd, err_w.fd)) return fail(os_error_text(rc));

    std::vector<std::string> env = env::snapshot();
    for (const auto& [k, v] : options.extra_env) {
        std::erase_if(env, [&](const std::string& e) {
            return e.size() > k.size() && e.compare(0, k.size(), k) == 0 && e[k.size()] == '=';
        });
        env.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    Child child;
    int rc = ::posix_spawnp(&child.pid, argp[0], &sa.actions, &sa.attr, argp.data(), envp.data());
    if (rc != 0) return fail(os_error_text(rc));
    if (!options.discard_output) {
        child.out_r = std::move(out_r);
        child.err_r = std::move(err_r);
    }
    return child;
}

// Reads both pipes until the child and whatever inherited them close them, or the deadline
// passes (the group is killed then).
void pump(Child& child, std::optional<std::chrono::steady_clock::time_point> deadline, Capture& out, Capture& err,
          ProcessResult& result) {
    Fd& out_r = child.out_r;
    Fd& err_r = child.err_r;
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        pollfd fds[2];
        int n = 0;
        if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
        int wait_ms = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
        }
        int ready = ::poll(fds, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                result.timed_out = true;
                ::kill(-child.pid, SIGKILL);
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
}

// Waits for the child itself. It may close its pipes and run on: the deadline still holds.
void reap(const Child& child, std::optional<std::chrono::steady_clock::time_point> deadline, ProcessResult& result) {
    int status = 0;
    for (;;) {
        bool watching = deadline && !result.timed_out;
        pid_t done = ::waitpid(child.pid, &status, watching ? WNOHANG : 0);
        if (done == child.pid) break;
        if (done < 0 && errno != EINTR) break;
        if (done == 0 && watching) {
            if (std::chrono::steady_clock::now() >= *deadline) {
                result.timed_out = true;
                ::kill(-child.pid, SIGKILL);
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
}

}  // namespace

Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty() || argv[0].empty()) return fail("No program to run");
    auto child = spawn(argv, options);
    if (!child) return fail(child.error());

    ProcessResult result;
    Capture out{options.max_output}, err{options.max_output};
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (options.timeout) deadline = std::chrono::steady_clock::now() + *options.timeout;
    pump(*child, deadline, out, err, result);
    reap(*child, deadline, result);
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
