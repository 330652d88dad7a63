/*
 * Runs the HTTP load client as a child process and turns what it prints into benchmark figures.
 * run spawns it with its stdout on a pipe, reads until the pipe ends, reaps it, and accepts the
 * result only after exit code 0 and two parsed numbers. measure calls run once per iteration and
 * stops the benchmark at the first failure.
 */
#include "load_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace load_process {

std::optional<Load> run(int port, const std::string& path, int connections, int requests) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {HTTP_LOAD, std::to_string(port), path, std::to_string(connections),
                                     std::to_string(requests)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, HTTP_LOAD, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[256];
    // Reads to the end before waiting for the child, which could otherwise block on a full pipe
    // and never exit. The end comes only because the parent has closed its own write end above.
    for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(out[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    Load load;
    if (std::sscanf(text.c_str(), "%lf %lld", &load.seconds, &load.bytes) != 2) return std::nullopt;
    return load;
}

void measure(benchmark::State& state, int port, const std::string& path, int requests) {
    const int connections = static_cast<int>(state.range(0));
    const double per_load = static_cast<double>(connections) * requests;
    long long bytes = 0;
    for (auto _ : state) {
        auto load = run(port, path, connections, requests);
        if (!load) {
            state.SkipWithError("the load failed");
            return;
        }
        // 50 connections of 200 requests that take 2 s report 2 / 10,000 = 0.0002 s.
        state.SetIterationTime(load->seconds / per_load);
        bytes += load->bytes;
    }
    state.counters["bytes_per_request"] =
        static_cast<double>(bytes) / (per_load * static_cast<double>(state.iterations()));
}

}  // namespace load_process
