/*
 * Lets one thread claim a body read and others wait for its result, all under one mutex and one
 * condition variable. busy_ is set by begin() and cleared by deliver(), so a claim that is never
 * delivered would block wait(), finish() and later begin() calls.
 */
#include "web/body_link.h"

#include <utility>

namespace tarvenix::web {

std::shared_ptr<BodyLink> BodyLink::holding(BodyResult result) {
    auto link = std::make_shared<BodyLink>(false);
    link->result_ = std::move(result);
    return link;
}

bool BodyLink::begin(std::size_t max, BodyResult& out) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    if (finished_) {
        out = std::unexpected(BodyError{false, "the request has already been answered"});
        return false;
    }
    // An empty body becomes a stored result, so it is answered like one already read.
    if (empty_ && !result_) result_ = std::string();
    if (result_) {
        if (*result_ && (*result_)->size() > max) {
            out = std::unexpected(BodyError{true, {}});
        } else {
            out = *result_;
        }
        return false;
    }
    busy_ = true;
    return true;
}

void BodyLink::deliver(BodyResult result) {
    std::lock_guard lock(mutex_);
    if (result_ || !busy_) return;
    result_ = std::move(result);
    busy_ = false;
    changed_.notify_all();
}

BodyResult BodyLink::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    // Needs a begin() that returned true before it; otherwise result_ may hold nothing.
    return *result_;
}

void BodyLink::finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    finished_ = true;
}

BodyDelivery::~BodyDelivery() {
    if (!done_) link_->deliver(std::unexpected(BodyError{false, "connection closed"}));
}

void BodyDelivery::operator()(BodyResult result) {
    // Set before delivering, so the destructor does not report a closed connection.
    done_ = true;
    link_->deliver(std::move(result));
}

}  // namespace tarvenix::web
