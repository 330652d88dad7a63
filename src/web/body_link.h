// The meeting point of a handler reading its request's body on a pool thread and the
// connection's I/O side reading it off the socket. No socket here: the server's part is to
// read when begin() says so and to deliver what came.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "web/body.h"

namespace tarvenix::web {

using BodyResult = std::expected<std::string, BodyError>;

class BodyLink {
public:
    // `empty`: the request has no body, so nothing is to be read.
    explicit BodyLink(bool empty) : empty_(empty) {}
    // For a body read already, as it came whole with the head.
    static std::shared_ptr<BodyLink> holding(BodyResult result);

    // Claims the read, waiting while another call has it; false with `out` set when the
    // answer is already known: the body read before (a later call sees the same bytes, within
    // its own limit `max`), or the handler has returned.
    bool begin(std::size_t max, BodyResult& out);
    // The claimed read's result; only the first counts.
    void deliver(BodyResult result);
    // Waits for the claimed read's result.
    BodyResult wait();
    // The handler returned: no read from now on, and none still running.
    void finish();

private:
    const bool empty_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    bool busy_ = false;
    bool finished_ = false;
    std::optional<BodyResult> result_;
};

// Delivers to the link once; when dropped without a result (the connection's coroutine or
// the io_context went away) it delivers a failure, so the waiting handler never hangs.
class BodyDelivery {
public:
    explicit BodyDelivery(std::shared_ptr<BodyLink> link) : link_(std::move(link)) {}
    ~BodyDelivery();
    BodyDelivery(const BodyDelivery&) = delete;
    BodyDelivery& operator=(const BodyDelivery&) = delete;

    void operator()(BodyResult result);

private:
    std::shared_ptr<BodyLink> link_;
    bool done_ = false;
};

}  // namespace tarvenix::web
