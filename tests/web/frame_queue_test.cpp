/*
 * Checks a queue of outgoing frames bounded both in bytes and in count. The tests push frames of
 * chosen sizes, then compare what push returned, what held_bytes reports and which frames come
 * out. Popping gives no bytes back: a frame counts until written is called with it, so the drain
 * helper pairs the two calls.
 */
#include "web/frame_queue.h"

#include <gtest/gtest.h>

namespace tarvenix::web {
namespace {

FrameQueue::Frame frame_of(std::size_t size, char c = 'f') { return std::make_shared<const std::string>(size, c); }

// The sizes of the frames waiting, oldest first; empties the queue.
std::vector<std::size_t> drain_frames(FrameQueue& queue) {
    std::vector<std::size_t> sizes;
    while (!queue.empty()) {
        auto f = queue.pop();
        sizes.push_back(f->size());
        // Without this call the popped frame would go on counting and held_bytes would not fall
        // back to 0.
        queue.written(*f);
    }
    return sizes;
}

TEST(FrameQueue, KeepsTheNewestFramesWithinItsBounds) {
    struct Case {
        const char* name;
        std::size_t most_bytes, most_frames;
        std::vector<std::size_t> pushed;
        std::vector<bool> queued;
        std::vector<std::size_t> waiting;
    };
    // Too many frames push out the oldest, but too many bytes refuse the newcomer: 10 + 20 + 31 =
    // 61 is over 60, so the first two stay. Where one frame may wait, 30 + 20 + 25 would be 75;
    // the 25 fits under 50 because dropped frames stopped counting.
    for (const auto& c : std::initializer_list<Case>{
             {"within both bounds", 100, 4, {10, 20, 30}, {true, true, true}, {10, 20, 30}},
             {"past the frame bound the oldest goes", 100, 2, {10, 20, 30}, {true, true, true}, {20, 30}},
             {"up to the byte bound exactly", 60, 4, {10, 20, 30}, {true, true, true}, {10, 20, 30}},
             {"one byte past the byte bound", 60, 4, {10, 20, 31}, {true, true, false}, {10, 20}},
             {"a frame over the bound, alone", 50, 4, {80}, {true}, {80}},
             {"nothing behind a frame over the bound", 50, 4, {80, 1}, {true, false}, {80}},
             {"bytes of dropped frames no longer count", 50, 1, {30, 20, 25}, {true, true, true}, {25}},
             {"an empty frame", 10, 4, {10, 0}, {true, true}, {10, 0}},
         }) {
        FrameQueue queue(c.most_bytes);
        queue.limit(c.most_frames);
        std::vector<bool> queued;
        for (auto size : c.pushed) queued.push_back(queue.push(frame_of(size)));
        EXPECT_EQ(queued, c.queued) << c.name;
        std::size_t held = 0;
        for (auto size : c.waiting) held += size;
        EXPECT_EQ(queue.held_bytes(), held) << c.name;
        EXPECT_EQ(drain_frames(queue), c.waiting) << c.name;
        EXPECT_EQ(queue.held_bytes(), 0u) << c.name;
    }
}

TEST(FrameQueue, TheFrameBeingWrittenCountsUntilWritten) {
    FrameQueue queue(100);
    ASSERT_TRUE(queue.push(frame_of(60)));
    auto writing = queue.pop();
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.push(frame_of(41))) << "the frame on its way still holds its bytes";
    ASSERT_TRUE(queue.push(frame_of(30)));
    queue.limit(0);  // at least one may wait
    ASSERT_TRUE(queue.push(frame_of(10, 'n')));
    // The limit of 0 acts as 1, so the new 10 replaces the waiting 30 beside the 60 being written.
    EXPECT_EQ(queue.held_bytes(), 70u);
    queue.drop_waiting();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.held_bytes(), 60u);
    queue.written(*writing);
    EXPECT_EQ(queue.held_bytes(), 0u);
    EXPECT_TRUE(queue.push(frame_of(500))) << "a socket that holds nothing takes a frame of any size";
}

TEST(FrameQueue, HoldsTheServersBoundsByDefault) {
    FrameQueue queue;
    // One push more than the bound; it is accepted and the oldest frame goes.
    for (std::size_t i = 0; i <= kWebSocketQueueFrames; ++i) ASSERT_TRUE(queue.push(frame_of(1)));
    EXPECT_EQ(drain_frames(queue).size(), kWebSocketQueueFrames);
    ASSERT_TRUE(queue.push(frame_of(kWebSocketHeldBytes)));
    EXPECT_FALSE(queue.push(frame_of(1)));
}

}  // namespace
}  // namespace tarvenix::web
