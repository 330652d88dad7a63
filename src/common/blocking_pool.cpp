#include "common/blocking_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarvenix {

struct BlockingPool::State {
    State(std::chrono::milliseconds timeout, size_t most) : idle_timeout(timeout), most_threads(most) {}
    const std::chrono::milliseconds idle_timeout;
    const size_t most_threads;
    std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> tasks;
    size_t threads = 0;   // alive, busy or idle
    size_t idle = 0;      // waiting on `wake`
    size_t starting = 0;  // started, not yet looking at `tasks`
    uint64_t started = 0;
    uint64_t submitted = 0;
    bool closing = false;
};

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout, size_t most_threads)
    : state_(std::make_shared<State>(idle_timeout, std::max<size_t>(most_threads, 1))) {}

BlockingPool::~BlockingPool() {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->wake.notify_all();
}

void BlockingPool::post(std::move_only_function<void()> task) {
    std::move_only_function<void()> unrun;  // declared first: dropped after the lock is released
    bool wake = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
        // Every queued task needs a thread of its own that will look at the queue: an idle one
        // or one still starting. A thread busy with another task may take a while, or forever;
        // with every thread the pool may have, the task waits for one all the same.
        if (state_->tasks.size() <= state_->idle + state_->starting) {
            wake = true;
        } else if (state_->threads < state_->most_threads) {
            try {
                std::thread(&BlockingPool::work, state_).detach();
            } catch (...) {
                unrun = std::move(state_->tasks.back());  // still ours: the lock was held throughout
                state_->tasks.pop_back();
                throw;
            }
            ++state_->threads;
            ++state_->starting;
            ++state_->started;
        }
        ++state_->submitted;
    }
    // Unlocked first: a thread woken while the lock is held would at once wait again, for the lock.
    if (wake) state_->wake.notify_one();
}

BlockingPool::Stats BlockingPool::stats() const {
    std::lock_guard lock(state_->mutex);
    return Stats{state_->threads, state_->idle, state_->started, state_->submitted, state_->tasks.size()};
}

void BlockingPool::work(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mutex);
    --s->starting;
    for (;;) {
        if (!s->tasks.empty()) {
            auto task = std::move(s->tasks.front());
            s->tasks.pop_front();
            lock.unlock();
            task();          // a packaged task: it keeps its own exceptions
            task = nullptr;  // what it captured goes before the lock is taken again
            lock.lock();
            continue;
        }
        if (s->closing) break;
        ++s->idle;
        bool woken = s->wake.wait_for(lock, s->idle_timeout, [&] { return !s->tasks.empty() || s->closing; });
        --s->idle;
        if (!woken) break;
    }
    --s->threads;
    // Unlocked before `s` goes: it may hold the last reference to the state.
    lock.unlock();
}

BlockingPool& blocking_pool() {
    static auto* pool = new BlockingPool();
    return *pool;
}

}  // namespace tarvenix
