#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/env.h"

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
    EXPECT_EQ(r->err, "a\xEF\xBF\xBD" "b");
}

TEST(Env, LockedAccessRoundTrips) {
    env::set("TARVENIX_TEST_ENV", "v1");
    EXPECT_EQ(env::get("TARVENIX_TEST_ENV"), "v1");
    env::unset("TARVENIX_TEST_ENV");
    EXPECT_EQ(env::get("TARVENIX_TEST_ENV"), std::nullopt);
}

}  // namespace
}  // namespace tarvenix::platform
