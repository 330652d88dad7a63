#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/scheduling.h"

namespace tarvenix::platform {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesLargeOutputOnBothStreamsWithoutDeadlock) {
    auto r = run_shell("head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2; exit 3");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out.size(), 1048576u);
    EXPECT_EQ(r->err.size(), 1048576u);
    EXPECT_EQ(r->out.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->success());
}

// Past the cap each stream is cut and marked, and the rest is still drained: a child
// writing far more than a pipe holds exits on its own instead of blocking. The time-out
// only turns such a hang into a failure.
TEST(Process, CutsEachStreamAtTheCapAndDrainsTheRest) {
    const std::string big = "head -c 1048576 /dev/zero | tr '\\0' a";
    struct Case {
        std::string command;
        size_t cap;
        std::string out, err;
        bool out_cut, err_cut;
    };
    const Case cases[] = {
        {"printf abcd", 4, "abcd", "", false, false},
        {"printf abcde", 4, "abcd\n[output truncated at 4 bytes]", "", true, false},
        {big + "; " + big + " >&2", 65536, std::string(65536, 'a') + "\n[output truncated at 64 KiB]",
         std::string(65536, 'a') + "\n[output truncated at 64 KiB]", true, true},
        // The writer past the cap is not refused (no broken pipe): it ends with status 0.
        {big + "; echo rc=$? >&2", 65536, std::string(65536, 'a') + "\n[output truncated at 64 KiB]", "rc=0\n", true,
         false},
        // The cut falls inside a two-byte character: it goes whole, no U+FFFD.
        {"printf 'a\\303\\251\\303\\251' >&2", 4, "", "a\xC3\xA9\n[output truncated at 4 bytes]", false, true},
        {"printf 'abcd\\303\\251'", 5, "abcd\n[output truncated at 5 bytes]", "", true, false},
    };
    for (const auto& c : cases) {
        auto r = run_shell(c.command + "; exit 7", {.timeout = 60s, .max_output = c.cap});
        ASSERT_TRUE(r) << c.command;
        EXPECT_FALSE(r->timed_out) << c.command;
        EXPECT_EQ(r->exit_code, 7) << c.command;
        EXPECT_EQ(r->out, c.out) << c.command;
        EXPECT_EQ(r->err, c.err) << c.command;
        EXPECT_EQ(r->out_truncated, c.out_cut) << c.command;
        EXPECT_EQ(r->err_truncated, c.err_cut) << c.command;
    }
}

TEST(Process, KeepsSixteenMebibytesByDefault) {
    auto r = run_shell("head -c 16777217 /dev/zero | tr '\\0' a", {.timeout = 120s});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success());
    EXPECT_TRUE(r->out_truncated);
    const std::string mark = "\n[output truncated at 16 MiB]";
    EXPECT_EQ(r->out.size(), (size_t{16} << 20) + mark.size());
    EXPECT_TRUE(r->out.ends_with(mark));
}

TEST(Process, KillsTheProcessGroupAtTimeOut) {
    auto start = std::chrono::steady_clock::now();
    auto r = run_process({"sleep", "5"}, {.timeout = 1s});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // A shell's grandchild holds the pipes too; the group kill frees them.
    start = std::chrono::steady_clock::now();
    r = run_shell("sleep 5; echo late", {.timeout = 300ms});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // A child that closes its output and runs on is still stopped at the deadline.
    start = std::chrono::steady_clock::now();
    r = run_shell("exec >/dev/null 2>&1; sleep 5", {.timeout = 300ms});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Process, MissingProgramGivesTheOsError) {
    auto r = run_process({"no-such-program-tarvenix"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

TEST(Process, ArgumentsPassUnchangedAndStdinIsEmpty) {
    std::string tricky = "it's \"quoted\"; rm -rf / $HOME `x` |";
    auto r = run_process({"printf", "%s", tricky});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, tricky);
    r = run_process({"cat"}, {.timeout = 2s});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out, "");
}

TEST(Process, WorkingFolderEnvironmentAndLossyOutput) {
    auto r = run_process({"sh", "-c", "pwd; echo $TARVENIX_X; printf 'a\\377b' >&2"},
                         {.working_dir = "/tmp", .extra_env = {{"TARVENIX_X", "yes"}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "/tmp\nyes\n");
    EXPECT_EQ(r->err,
              "a\xEF\xBF\xBD"
              "b");
}

// Whatever the program holds open without close-on-exec (a socket of a library, a pipe), a
// shell, git, script or custom-tool child does not inherit it: it starts with 0 to 2 only.
TEST(Process, AChildStartsWithTheStandardStreamsOnly) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    // ls lists its own descriptors, 3 being the folder it reads.
    const std::vector<std::string> listing = {"ls", "/proc/self/fd"};
    auto out_file = std::filesystem::temp_directory_path() / ("tarvenix-fds-" + std::to_string(::getpid()));
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        ProcessOptions options;
    };
    for (auto& c : std::vector<Case>{
             {"captured", listing, {}},
             {"in a working folder", listing, {.working_dir = "/tmp"}},
             {"output discarded",
              {"sh", "-c", "exec ls /proc/self/fd > " + out_file.string()},
              {.discard_output = true}},
         }) {
        auto r = run_process(c.argv, c.options);
        ASSERT_TRUE(r) << c.what;
        std::string listed = r->out;
        if (c.options.discard_output) {
            std::ifstream in(out_file);
            listed.assign(std::istreambuf_iterator<char>(in), {});
        }
        EXPECT_EQ(listed, "0\n1\n2\n3\n") << c.what;
    }
    std::filesystem::remove(out_file);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ::close(sock);
}

// A daemon's threads yield when woken; the programs it runs are scheduled as if started by hand.
TEST(Process, AChildRunsInTheOrdinarySchedulingPolicy) {
    yield_when_woken();
    ASSERT_EQ(::sched_getscheduler(0), SCHED_BATCH);
    // The 41st field of a process's stat line is its policy; a command's name holds no space.
    auto r = run_process({"cut", "-d", " ", "-f", "41", "/proc/self/stat"});
    sched_param param{};
    ::sched_setscheduler(0, SCHED_OTHER, &param);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, std::to_string(SCHED_OTHER) + "\n");
}

}  // namespace
}  // namespace tarvenix::platform
