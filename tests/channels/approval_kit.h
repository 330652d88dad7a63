// A chat approval asked on a thread of its own, for tests that answer it from theirs.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <utility>

#include "web/app_state.h"

namespace tarvenix::channels::testing {

class Question {
public:
    Question(web::AppState state, std::function<bool()> ask)
        : state_(std::move(state)), result_(std::async(std::launch::async, std::move(ask))) {}
    Question(Question&&) = default;
    // Left unanswered (a failed assertion), it withdraws every pending question, so its thread
    // ends instead of holding the test forever.
    ~Question() {
        for (int i = 0; i < 500 && result_.valid() && waiting(std::chrono::milliseconds(10)); ++i) {
            for (const auto& table : {state_.telegram_approvals, state_.whatsapp_approvals}) {
                std::lock_guard lock(table->mutex);
                table->pending.clear();
            }
        }
    }

    bool waiting(std::chrono::milliseconds patience = std::chrono::milliseconds(0)) const {
        return result_.wait_for(patience) == std::future_status::timeout;
    }
    bool get() { return result_.get(); }

private:
    web::AppState state_;
    std::future<bool> result_;
};

}  // namespace tarvenix::channels::testing
