#include "common/blocking_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvenix {

// An idle thread, woken on its own: shared with a poster that may still notify it after the
// thread has run the task and ended.
struct Sleeper {
    std::condition_variable wake;
    bool woken = false;  // guarded by the pool's mutex
};

struct BlockingPool::State {
    State(std::chrono::milliseconds timeout, size_t most) : idle_timeout(timeout), most_threads(most) {}
    const std::chrono::milliseconds idle_timeout;
    const size_t most_threads;
    std::mutex mutex;  // guards everything below
    std::deque<std::move_only_function<void()>> tasks;
    // Idle threads, the most recently idle last: that one takes the next task, so a steady
    // load keeps the same few threads busy, with their caches and database connections warm,
    // and the others reach the idle time-out.
    std::vector<std::shared_ptr<Sleeper>> sleepers;
    size_t threads = 0;   // alive, busy or idle
    size_t woken = 0;     // taken off `sleepers` for a task, not yet looking at `tasks`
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
    for (const auto& sleeper : state_->sleepers) sleeper->wake.notify_one();
}

void BlockingPool::post(std::move_only_function<void()> task) {
    std::move_only_function<void()> unrun;  // declared first: dropped after the lock is released
    std::shared_ptr<Sleeper> wake;
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
        // Every queued task needs a thread of its own that will look at the queue: one already
        // woken for it, one still starting, or an idle one woken now. A thread busy with
        // another task may take a while, or forever; with every thread the pool may have, the
        // task waits for one all the same.
        if (state_->tasks.size() <= state_->woken + state_->starting) {
            // already on its way
        } else if (!state_->sleepers.empty()) {
            wake = std::move(state_->sleepers.back());
            state_->sleepers.pop_back();
            wake->woken = true;
            ++state_->woken;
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
    if (wake) wake->wake.notify_one();
}

BlockingPool::Stats BlockingPool::stats() const {
    std::lock_guard lock(state_->mutex);
    return Stats{state_->threads, state_->sleepers.size(), state_->started, state_->submitted, state_->tasks.size()};
}

void BlockingPool::work(std::shared_ptr<State> s) {
    auto me = std::make_shared<Sleeper>();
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
        me->woken = false;
        s->sleepers.push_back(me);
        bool waited = me->wake.wait_for(lock, s->idle_timeout, [&] { return me->woken || s->closing; });
        if (me->woken) {
            --s->woken;
            continue;  // the task may be gone to a thread that came free meanwhile: then idle again
        }
        std::erase(s->sleepers, me);
        if (!waited) break;  // the idle time-out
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
