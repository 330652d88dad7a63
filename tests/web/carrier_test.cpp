/*
 * Checks two helpers: a per-thread slot through which a running job leaves one handler to be run
 * after it, and a wait on a descriptor with a deadline. run_carried runs the job, then what was
 * left, until nothing is.
 */
#include "web/carrier.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarvenix::web {
namespace {

TEST(Carrier, AHandlerLeftWhileCarryingRunsNextOnTheSameThreadOneAtATime) {
    std::vector<std::string> order;
    // On refusal the handler must stay with the caller, still callable, since nobody else will run
    // it.
    std::move_only_function<void()> outside = [&] { order.push_back("outside"); };
    EXPECT_FALSE(carried());
    EXPECT_FALSE(leave_with_carrier(outside)) << "a thread that carries nothing keeps no handler";
    EXPECT_TRUE(outside);

    run_carried([&] {
        Carrying carrying;
        EXPECT_TRUE(carried());
        // Runs only after the job has returned, hence "job" comes before "first" in the order.
        std::move_only_function<void()> first = [&] {
            order.push_back("first");
            // What the handler's own answer resumes may leave the next one in turn.
            Carrying again;
            std::move_only_function<void()> next = [&] { order.push_back("next"); };
            EXPECT_TRUE(leave_with_carrier(next));
        };
        EXPECT_TRUE(leave_with_carrier(first));
        EXPECT_FALSE(first);
        // The slot still holds the first handler, so this one is handed back and never shows up in
        // the order.
        std::move_only_function<void()> second = [&] { order.push_back("second"); };
        EXPECT_FALSE(leave_with_carrier(second)) << "the carrier holds one handler";
        EXPECT_TRUE(second);
        order.push_back("job");
    });
    EXPECT_FALSE(carried());
    EXPECT_EQ(order, (std::vector<std::string>{"job", "first", "next"}));
    run_carried([&] { order.push_back("later"); });
    EXPECT_EQ(order.back(), "later") << "nothing was left behind";
    EXPECT_EQ(order.size(), 4u);
}

TEST(Carrier, WaitsForADescriptorNoLongerThanTheDeadline) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const auto now = std::chrono::steady_clock::now();
    // The deadline has already come, so this only looks at the state of the pipe.
    EXPECT_FALSE(wait_ready(pipe_ends[0], POLLIN, now)) << "nothing to read, and no time";
    EXPECT_TRUE(wait_ready(pipe_ends[1], POLLOUT, now + kCarryTime));
    ASSERT_EQ(::write(pipe_ends[1], "x", 1), 1);
    EXPECT_TRUE(wait_ready(pipe_ends[0], POLLIN, now + std::chrono::hours(1)));
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace tarvenix::web
