#include "common/blocking_pool.h"

#include <array>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_program.h"

namespace tarvenix {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to ten seconds; never a measure of speed, only a bound on a hang.
template <typename Pred>
bool eventually(Pred done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// Tasks that each wait until `expected` of them are running at the same time.
struct Rendezvous {
    explicit Rendezvous(int n) : expected(n) {}
    bool arrive() {
        std::unique_lock lock(mutex);
        ++arrived;
        all_here.notify_all();
        return all_here.wait_for(lock, 30s, [&] { return arrived >= expected; });
    }
    const int expected;
    std::mutex mutex;  // guards arrived
    std::condition_variable all_here;
    int arrived = 0;
};

TEST(BlockingPool, RunsMoreTasksAtOnceThanItHasIdleThreadsAndNoneWaitsBehindAnother) {
    BlockingPool pool(1min);
    // Two idle threads to begin with.
    Rendezvous warm_up(2);
    auto a = pool.submit([&] { return warm_up.arrive(); });
    auto b = pool.submit([&] { return warm_up.arrive(); });
    ASSERT_TRUE(a.get() && b.get());
    ASSERT_TRUE(eventually([&] { return pool.stats().idle == 2; }));

    // Each task holds its thread until all have started: a task queued behind a busy
    // thread would never start and its future would report false.
    constexpr int kTasks = 24;
    Rendezvous meeting(kTasks);
    std::vector<std::future<bool>> all;
    for (int i = 0; i < kTasks; ++i) all.push_back(pool.submit([&] { return meeting.arrive(); }));
    for (auto& f : all) EXPECT_TRUE(f.get());

    auto stats = pool.stats();
    // Two at the warm-up; the meeting reused them and started only the rest.
    EXPECT_EQ(stats.started, static_cast<uint64_t>(kTasks));
    EXPECT_EQ(stats.tasks, static_cast<uint64_t>(kTasks + 2));
}

// A pool with a most threads never runs more tasks at once; the others wait, none is dropped,
// and with one thread they run in the order submitted.
TEST(BlockingPool, ABoundedPoolQueuesWhatItHasNoThreadFor) {
    struct Gate {
        std::mutex mutex;  // guards everything below
        std::condition_variable changed;
        bool open = false;
        int running = 0, most_running = 0;
        std::vector<int> order;
        void pass(int i) {
            std::unique_lock lock(mutex);
            most_running = std::max(most_running, ++running);
            changed.wait(lock, [&] { return open; });
            order.push_back(i);
            --running;
        }
        void open_up() {
            std::lock_guard lock(mutex);
            open = true;
            changed.notify_all();
        }
    };
    struct Case {
        size_t most;
        int tasks;
    };
    for (auto [most, tasks] : {Case{3, 12}, Case{1, 5}}) {
        SCOPED_TRACE(most);
        BlockingPool pool(1min, most);
        Gate gate;
        std::vector<std::future<void>> all;
        for (int i = 0; i < tasks; ++i) all.push_back(pool.submit([&gate, i] { gate.pass(i); }));
        ASSERT_TRUE(eventually([&] { return pool.stats().waiting == tasks - most; }));
        EXPECT_EQ(pool.stats().threads, most);
        // A thread that has taken its task may not have reached the gate yet.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(gate.mutex);
            return gate.running == static_cast<int>(most);
        }));
        gate.open_up();
        for (auto& f : all) f.get();
        EXPECT_EQ(gate.most_running, static_cast<int>(most));
        EXPECT_EQ(gate.order.size(), static_cast<size_t>(tasks));
        EXPECT_EQ(pool.stats().started, most);
        if (most == 1) {
            EXPECT_EQ(gate.order, (std::vector<int>{0, 1, 2, 3, 4}));
        }
    }
}

TEST(BlockingPool, ResultsAndExceptionsReachTheFuture) {
    BlockingPool pool;
    auto owned = std::make_unique<std::string>("moved in");
    auto text = pool.submit([owned = std::move(owned)] { return *owned + " and out"; });
    auto number = pool.submit([] { return 42; });
    bool ran = false;
    auto nothing = pool.submit([&] { ran = true; });
    auto failing = pool.submit([]() -> int { throw std::runtime_error("tool broke"); });

    EXPECT_EQ(text.get(), "moved in and out");
    EXPECT_EQ(number.get(), 42);
    nothing.get();
    EXPECT_TRUE(ran);
    // ThreadSanitizer does not see the reference count of an exception (libstdc++ keeps it
    // in code built without it): the pool thread lets go of its share before the test looks.
    failing.wait();
    ASSERT_TRUE(eventually([&] {
        auto s = pool.stats();
        return s.idle == s.threads;
    }));
    try {
        failing.get();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tool broke");
    }
    // A throwing task does not take its thread down: the pool still runs the next one.
    EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

TEST(BlockingPool, AnIdleThreadIsReusedAndEndsAfterTheIdleTimeout) {
    {
        BlockingPool pool(1min);
        auto first = pool.submit([] { return std::this_thread::get_id(); }).get();
        ASSERT_TRUE(eventually([&] { return pool.stats().idle == 1; }));
        auto second = pool.submit([] { return std::this_thread::get_id(); }).get();
        EXPECT_EQ(first, second);
        EXPECT_EQ(pool.stats().started, 1u);
    }
    BlockingPool quick(10ms);
    Rendezvous three(3);
    std::vector<std::future<bool>> all;
    for (int i = 0; i < 3; ++i) all.push_back(quick.submit([&] { return three.arrive(); }));
    for (auto& f : all) ASSERT_TRUE(f.get());
    ASSERT_TRUE(eventually([&] { return quick.stats().threads == 0; }));
    // A pool whose threads all ended starts a new one.
    EXPECT_EQ(quick.submit([] { return 1; }).get(), 1);
    EXPECT_EQ(quick.stats().started, 4u);
}

// Threads that came free one after another: the next tasks go to the last of them, again and
// again, while the ones idle longer are left to their time-out.
TEST(BlockingPool, TheThreadIdleTheShortestTimeTakesTheNextTask) {
    BlockingPool pool(1min);
    constexpr int kThreads = 3;
    Rendezvous all(kThreads);
    std::array<std::promise<void>, kThreads> release;
    std::vector<std::future<std::thread::id>> ran;
    for (int i = 0; i < kThreads; ++i) {
        ran.push_back(pool.submit([&all, done = release[i].get_future()] {
            all.arrive();
            done.wait();
            return std::this_thread::get_id();
        }));
    }
    // Freed last to first: the first task's thread is idle the shortest time.
    std::vector<std::thread::id> threads(kThreads);
    for (int i = kThreads - 1; i >= 0; --i) {
        release[i].set_value();
        threads[i] = ran[i].get();
        ASSERT_TRUE(eventually([&] { return pool.stats().idle == static_cast<size_t>(kThreads - i); }));
    }
    for (int turn = 0; turn < 5; ++turn) {
        EXPECT_EQ(pool.submit([] { return std::this_thread::get_id(); }).get(), threads[0]) << turn;
        ASSERT_TRUE(eventually([&] { return pool.stats().idle == static_cast<size_t>(kThreads); }));
    }
    EXPECT_EQ(pool.stats().started, static_cast<uint64_t>(kThreads));
}

TEST(BlockingPool, ADestroyedPoolLetsRunningTasksFinish) {
    std::promise<void> gate;
    std::future<std::string> result;
    {
        BlockingPool pool;
        result = pool.submit([opened = gate.get_future()]() mutable {
            opened.wait();
            return std::string("finished");
        });
        pool.submit([] {}).get();  // and one idle thread, which ends with the pool
    }
    gate.set_value();
    EXPECT_EQ(result.get(), "finished");
}

TEST(BlockingPool, OneProcessWidePool) {
    EXPECT_EQ(&blocking_pool(), &blocking_pool());
    EXPECT_EQ(blocking_pool().submit([] { return 5; }).get(), 5);
}

// Run as a child of the next test only.
TEST(BlockingPoolAtExit, DISABLED_Child) {
    static auto* never = new std::promise<void>();  // kept to the end: its task never finishes
    blocking_pool().submit([opened = never->get_future()] { opened.wait(); });
    blocking_pool().submit([] {}).get();
    ASSERT_TRUE(eventually([] { return blocking_pool().stats().idle >= 1; }));
}

TEST(BlockingPoolAtExit, AProcessLeavesNormallyWithBusyAndIdlePoolThreads) {
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    auto child = testing::run_program(
        {"--gtest_filter=BlockingPoolAtExit.DISABLED_Child", "--gtest_also_run_disabled_tests"}, {}, self);
    EXPECT_FALSE(child.timed_out);
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out;
}

}  // namespace
}  // namespace tarvenix
