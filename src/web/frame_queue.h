// The frames waiting to be written to one WebSocket, within its bounds (see web/http.h): past
// the frame bound the oldest waiting frame is dropped; past the byte bound nothing is queued
// and the socket is to be closed. Not locked: its owner guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "web/http.h"

namespace tarvenix::web {

class FrameQueue {
public:
    using Frame = std::shared_ptr<const std::string>;

    explicit FrameQueue(std::size_t most_held_bytes = kWebSocketHeldBytes) : most_held_bytes_(most_held_bytes) {}

    // Queues `frame`, dropping the oldest waiting ones beyond the frame bound; false, with
    // nothing queued, when the socket would then hold more than its byte bound. A frame larger
    // than the bound is queued when the socket holds nothing.
    bool push(Frame frame);
    bool empty() const { return waiting_.empty(); }
    // The next frame to write; its bytes count as held until written() is told of it.
    Frame pop();
    void written(const std::string& frame) { held_bytes_ -= frame.size(); }
    // Drops every waiting frame; the one being written still counts until written.
    void drop_waiting();
    // How many frames may wait from now on, at least one.
    void limit(std::size_t frames) { most_waiting_ = frames < 1 ? 1 : frames; }
    std::size_t held_bytes() const { return held_bytes_; }

private:
    const std::size_t most_held_bytes_;
    std::size_t most_waiting_ = kWebSocketQueueFrames;
    std::deque<Frame> waiting_;   // behind the one being written
    std::size_t held_bytes_ = 0;  // in `waiting_` and the frame being written
};

}  // namespace tarvenix::web
