#include "platform/env.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tarvenix::platform {
namespace {

// What a child started now finds in `name`, "<unset>" when the variable is absent.
std::string in_child(const std::string& name) {
    auto r = run_process({"sh", "-c", "printf %s \"${" + name + "-<unset>}\""});
    return r ? r->out : "<failed: " + r.error().message() + ">";
}

std::optional<std::string> process_env(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

size_t entries_named(const std::string& name) {
    size_t n = 0;
    for (const auto& e : env::snapshot()) n += e.starts_with(name + "=");
    return n;
}

TEST(Env, LockedAccessRoundTrips) {
    env::set("TARVENIX_TEST_ENV", "v1");
    EXPECT_EQ(env::get("TARVENIX_TEST_ENV"), "v1");
    env::unset("TARVENIX_TEST_ENV");
    EXPECT_EQ(env::get("TARVENIX_TEST_ENV"), std::nullopt);
}

// Setting a variable reaches get and children but never the process environment, which
// other threads (libcurl, posix_spawnp) read without our lock.
TEST(Env, SetReachesGetAndChildrenButNotTheProcessEnvironment) {
    for (const char* name : {"HTTP_PROXY", "TARVENIX_ENV_FRESH"}) {
        auto before = process_env(name);
        for (std::string value : {"http://127.0.0.1:3128", ""}) {
            env::set(name, value);
            EXPECT_EQ(env::get(name), value) << name;
            EXPECT_EQ(in_child(name), value) << name;
            EXPECT_EQ(entries_named(name), 1u) << name;
            EXPECT_EQ(process_env(name), before) << name;
        }
        env::unset(name);
    }
}

TEST(Env, UnsetHidesAnInheritedVariableAndSetReplacesIt) {
    ::setenv("TARVENIX_ENV_INHERITED", "from-parent", 1);  // as if the process started with it
    EXPECT_EQ(env::get("TARVENIX_ENV_INHERITED"), "from-parent");
    EXPECT_EQ(in_child("TARVENIX_ENV_INHERITED"), "from-parent");

    env::unset("TARVENIX_ENV_INHERITED");
    EXPECT_EQ(env::get("TARVENIX_ENV_INHERITED"), std::nullopt);
    EXPECT_EQ(in_child("TARVENIX_ENV_INHERITED"), "<unset>");
    EXPECT_EQ(entries_named("TARVENIX_ENV_INHERITED"), 0u);

    env::set("TARVENIX_ENV_INHERITED", "ours");
    EXPECT_EQ(env::get("TARVENIX_ENV_INHERITED"), "ours");
    EXPECT_EQ(in_child("TARVENIX_ENV_INHERITED"), "ours");
    EXPECT_EQ(entries_named("TARVENIX_ENV_INHERITED"), 1u);

    EXPECT_EQ(process_env("TARVENIX_ENV_INHERITED"), "from-parent");
    // A child's own variables still go on top of ours.
    auto r = run_process({"sh", "-c", "printf %s \"$TARVENIX_ENV_INHERITED\""},
                         {.extra_env = {{"TARVENIX_ENV_INHERITED", "extra"}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "extra");
    env::unset("TARVENIX_ENV_INHERITED");
    ::unsetenv("TARVENIX_ENV_INHERITED");
}

// Names the environment cannot hold would give children a broken entry.
TEST(Env, IgnoresNamesTheEnvironmentCannotHold) {
    env::set("", "empty-name");
    env::set("TARVENIX_A=B", "with-equals");
    for (const auto& e : env::snapshot()) {
        EXPECT_EQ(e.find("empty-name"), std::string::npos) << e;
        EXPECT_EQ(e.find("with-equals"), std::string::npos) << e;
    }
    EXPECT_EQ(env::get("TARVENIX_A=B"), std::nullopt);
}

TEST(Env, ConcurrentReadersAndWriters) {
    constexpr int kThreads = 6, kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string own = "TARVENIX_ENV_T" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                env::set(own, std::to_string(i));
                EXPECT_EQ(env::get(own), std::to_string(i));
                env::set("TARVENIX_ENV_SHARED", own);
                (void)env::get("TARVENIX_ENV_SHARED");
                (void)env::get("PATH");
                (void)::getenv("PATH");  // as libcurl and posix_spawnp do, without the lock
                if (i % 50 == 0) {
                    EXPECT_EQ(entries_named(own), 1u);
                }
                if (t == 0 && i % 100 == 0) {
                    EXPECT_EQ(in_child(own), std::to_string(i));
                }
                if (i % 3 == 0) env::unset("TARVENIX_ENV_SHARED");
            }
            env::unset(own);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(env::get("TARVENIX_ENV_T" + std::to_string(t)), std::nullopt);
    env::unset("TARVENIX_ENV_SHARED");
}

}  // namespace
}  // namespace tarvenix::platform
