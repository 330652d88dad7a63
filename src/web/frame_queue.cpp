/*
 * Counts a frame's bytes from push until written() or a drop, so popping frees none.
 */
#include "web/frame_queue.h"

#include <utility>

namespace tarvenix::web {

bool FrameQueue::push(Frame frame) {
    // Tested before any old frame is dropped, so their bytes still count.
    if (held_bytes_ > 0 && held_bytes_ + frame->size() > most_held_bytes_) return false;
    held_bytes_ += frame->size();
    waiting_.push_back(std::move(frame));
    while (waiting_.size() > most_waiting_) {
        held_bytes_ -= waiting_.front()->size();
        waiting_.pop_front();
    }
    return true;
}

// The queue must not be empty.
FrameQueue::Frame FrameQueue::pop() {
    Frame frame = std::move(waiting_.front());
    waiting_.pop_front();
    return frame;
}

void FrameQueue::drop_waiting() {
    for (const auto& frame : waiting_) held_bytes_ -= frame->size();
    waiting_.clear();
}

}  // namespace tarvenix::web
