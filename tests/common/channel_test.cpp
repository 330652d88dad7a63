#include "common/channel.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvenix {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, DeliversInOrderAndClosesWhenEverySenderIsGone) {
    auto [tx, rx] = bounded_channel<int>(4);
    {
        auto tx2 = tx;
        EXPECT_TRUE(tx.send(1));
        EXPECT_TRUE(tx2.send(2));
    }
    EXPECT_EQ(rx.recv(), 1);
    { auto gone = std::move(tx); }
    // One value is still queued after the last sender went.
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(BoundedChannel, SendBlocksWhileFullAndLosesNothing) {
    auto [tx, rx] = bounded_channel<int>(1);
    std::atomic<int> sent = 0;
    std::thread producer([&, tx = std::move(tx)] {
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(tx.send(i));
            sent = i + 1;
        }
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(sent.load(), 2);  // one queued, one possibly handed over
    for (int i = 0; i < 50; ++i) {
        RecvStatus st;
        auto v = rx.recv_for(2s, &st);
        ASSERT_EQ(st, RecvStatus::Value);
        EXPECT_EQ(*v, i);
    }
    producer.join();
    EXPECT_EQ(rx.recv_for(1s), std::nullopt);
}

TEST(BoundedChannel, RecvForTimesOutAndSendFailsOnceReceiverCloses) {
    auto [tx, rx] = bounded_channel<std::string>(2);
    RecvStatus st;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_for(30ms, &st), std::nullopt);
    EXPECT_EQ(st, RecvStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);

    ASSERT_TRUE(tx.send("a"));
    ASSERT_TRUE(tx.send("b"));
    std::thread blocked([&] { EXPECT_FALSE(tx.send("c")); });  // full: waits until close
    std::this_thread::sleep_for(20ms);
    rx.close();
    blocked.join();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("d"));
}

// Each value reaches `take` on the thread that sends it, before send() returns; senders on
// several threads take turns, so `take` never runs twice at once and loses nothing.
TEST(DirectChannel, HandsEachValueOverOnTheSendingThreadOneAtATime) {
    std::vector<int> taken;
    std::atomic<int> inside{0};
    bool overlapped = false;
    bool on_sender = true;
    thread_local int sending = 0;
    auto tx = direct_channel<int>([&](int&& v) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        if (sending != v) on_sender = false;
        taken.push_back(v);
        inside.fetch_sub(1);
        return true;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([tx, t] {
            for (int i = 0; i < 500; ++i) {
                sending = t * 1000 + i;
                EXPECT_TRUE(tx.send(t * 1000 + i));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(on_sender);
    ASSERT_EQ(taken.size(), 2000u);
    // Each thread's values in the order it sent them.
    std::vector<int> last(4, -1);
    for (int v : taken) {
        EXPECT_GT(v % 1000, last[v / 1000]) << v;
        last[v / 1000] = v % 1000;
    }
}

TEST(DirectChannel, ATakeThatRefusesClosesTheChannelForEverySender) {
    std::vector<std::string> taken;
    auto tx = direct_channel<std::string>([&](std::string&& v) {
        if (v == "stop") return false;
        taken.push_back(std::move(v));
        return true;
    });
    auto tx2 = tx;
    EXPECT_TRUE(tx.send("a"));
    EXPECT_FALSE(tx.is_closed());
    EXPECT_FALSE(tx2.send("stop"));
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("b"));
    EXPECT_EQ(taken, std::vector<std::string>{"a"});
}

TEST(OneShot, TellsAnswerFromDroppedSender) {
    {
        auto [tx, rx] = oneshot<bool>();
        std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(true)); });
        EXPECT_EQ(rx.recv(), true);
        t.join();
    }
    {
        auto [tx, rx] = oneshot<bool>();
        std::thread t([tx = std::move(tx)] {});
        t.join();
        RecvStatus st;
        EXPECT_EQ(rx.recv_for(1s, &st), std::nullopt);
        EXPECT_EQ(st, RecvStatus::Closed);
    }
    {
        auto [tx, rx] = oneshot<int>();
        RecvStatus st;
        EXPECT_EQ(rx.recv_for(10ms, &st), std::nullopt);
        EXPECT_EQ(st, RecvStatus::Timeout);
        EXPECT_TRUE(tx.send(1));
        EXPECT_FALSE(tx.send(2));  // only once
        EXPECT_EQ(rx.recv(), 1);
    }
    {
        auto [tx, rx] = oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(Broadcast, SubscriberSeesOnlyLaterValues) {
    BroadcastSender<int> tx(100);
    EXPECT_EQ(tx.send(0), 0u);  // nobody subscribed: reported, not blocked
    auto a = tx.subscribe();
    EXPECT_EQ(tx.send(1), 1u);
    auto b = tx.subscribe();
    EXPECT_EQ(tx.send(2), 2u);

    EXPECT_EQ(*a.recv().value, 1);
    EXPECT_EQ(*a.recv().value, 2);
    auto first_b = b.recv();
    EXPECT_EQ(*first_b.value, 2);
    EXPECT_EQ(first_b.lagged, 0u);
    EXPECT_EQ(b.recv_for(10ms).status, RecvStatus::Timeout);
}

TEST(Broadcast, LaggingReceiverLosesOldestAndIsToldHowMany) {
    BroadcastSender<int> tx(3);
    auto rx = tx.subscribe();
    for (int i = 0; i < 8; ++i) tx.send(i);
    auto item = rx.recv();
    ASSERT_EQ(item.status, RecvStatus::Value);
    EXPECT_EQ(item.lagged, 5u);
    EXPECT_EQ(*item.value, 5);
    EXPECT_EQ(*rx.recv().value, 6);
    EXPECT_EQ(*rx.recv().value, 7);
}

// A receiver can wait without a thread: it is called back after each value and once the
// channel closes, and takes what is there without waiting.
TEST(Broadcast, AReceiverIsCalledBackAndTakesWithoutWaiting) {
    auto tx = std::make_unique<BroadcastSender<int>>(3);
    auto rx = tx->subscribe();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
    std::vector<std::string> seen;
    rx.on_ready([&] {
        for (auto item = rx.try_recv(); item.status != RecvStatus::Timeout; item = rx.try_recv()) {
            if (item.status == RecvStatus::Closed) {
                seen.push_back("closed");
                break;
            }
            seen.push_back(std::to_string(*item.value) + "/" + std::to_string(item.lagged));
        }
    });
    tx->send(1);
    tx->send(2);
    auto copy = std::make_unique<BroadcastSender<int>>(*tx);
    tx.reset();  // another sender is left: not closed yet
    copy->send(3);
    copy.reset();
    EXPECT_EQ(seen, (std::vector<std::string>{"1/0", "2/0", "3/0", "closed"}));

    // Called no more once the receiver is gone.
    BroadcastSender<int> other(3);
    int calls = 0;
    {
        auto gone = other.subscribe();
        gone.on_ready([&] { ++calls; });
        other.send(1);
    }
    other.send(2);
    EXPECT_EQ(calls, 1);
}

TEST(Broadcast, ClosesWhenSendersAreGoneAndWakesWaiters) {
    auto tx = std::make_unique<BroadcastSender<int>>(4);
    auto rx = tx->subscribe();
    std::thread waiter([&] {
        auto item = rx.recv_for(5s);
        EXPECT_EQ(item.status, RecvStatus::Value);
        EXPECT_EQ(rx.recv_for(5s).status, RecvStatus::Closed);
    });
    std::this_thread::sleep_for(10ms);
    tx->send(9);
    tx.reset();
    waiter.join();
}

// Whichever end goes last frees the shared state, so it must let go of the state's lock
// first. ThreadSanitizer reports the unlock of freed memory otherwise.
TEST(Channels, TheLastEndToGoMayBeASenderOnAnotherThread) {
    {
        auto [tx, rx] = bounded_channel<std::string>(2);
        ASSERT_TRUE(tx.send("queued"));
        std::thread waiter([rx = std::move(rx)]() mutable { EXPECT_EQ(rx.recv(), "queued"); });
        waiter.join();  // the receiver went with its thread
        std::thread([tx = std::move(tx)] {}).join();
    }
    {
        auto [tx, rx] = oneshot<bool>();
        std::thread asker([rx = std::move(rx)]() mutable { EXPECT_EQ(rx.recv(), true); });
        EXPECT_TRUE(tx.send(true));
        asker.join();  // answered and gone before the answering side is dropped
        std::thread([tx = std::move(tx)] {}).join();
    }
    {
        auto [tx, rx] = oneshot<int>();
        auto [other_tx, other_rx] = oneshot<int>();
        { auto gone = std::move(rx); }
        tx = std::move(other_tx);  // drops the last owner of the first state
        EXPECT_TRUE(tx.send(3));
        EXPECT_EQ(other_rx.recv(), 3);
    }
}

// A receiver overwritten by another is gone: its senders must see the channel closed.
TEST(Channels, AReceiverOverwrittenByMoveAssignmentClosesItsChannel) {
    {
        auto [tx, rx] = oneshot<int>();
        auto [next_tx, next_rx] = oneshot<int>();
        rx = std::move(next_rx);
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
        EXPECT_FALSE(next_tx.is_closed());
        EXPECT_TRUE(next_tx.send(2));
        EXPECT_EQ(rx.recv(), 2);
    }
    {
        auto [tx, rx] = bounded_channel<int>(1);
        auto [next_tx, next_rx] = bounded_channel<int>(1);
        rx = std::move(next_rx);
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
        EXPECT_TRUE(next_tx.send(2));
        EXPECT_EQ(rx.recv(), 2);
    }
}

TEST(Broadcast, AMovedFromSenderCanBeCopiedAndAssigned) {
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    BroadcastSender<int> live = std::move(tx);
    BroadcastSender<int> copy(tx);  // tx is empty now; so is its copy
    BroadcastSender<int> assigned(4);
    assigned = tx;
    // Only `live` holds the channel open.
    EXPECT_EQ(live.send(1), 1u);
    { auto gone = std::move(live); }
    EXPECT_EQ(*rx.recv().value, 1);
    EXPECT_EQ(rx.recv_for(5s).status, RecvStatus::Closed);
}

}  // namespace
}  // namespace tarvenix
