// Threads for blocking work. A task starts at once: on an idle thread when there is one, else
// on a new thread, so the pool grows with demand and no task waits behind another. Of the idle
// threads, the one idle the shortest time takes the task. A pool
// given a most threads grows up to it, and beyond it a task waits, in the order submitted,
// for a thread to come free. A thread that stays idle for the idle time-out ends.
// blocking_pool() is the one unbounded pool of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace tarvenix {

class BlockingPool {
public:
    static constexpr std::chrono::milliseconds kIdleTimeout{5000};
    static constexpr size_t kUnbounded = SIZE_MAX;

    explicit BlockingPool(std::chrono::milliseconds idle_timeout = kIdleTimeout, size_t most_threads = kUnbounded);
    // Does not wait: idle threads end at once, busy ones after the tasks already submitted.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `task` on a pool thread; its result or exception reaches the future. Throws
    // std::system_error when no thread can be started for it (the task is then dropped).
    template <typename F>
    auto submit(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
        std::packaged_task<std::invoke_result_t<std::decay_t<F>&>()> packaged(std::forward<F>(task));
        auto result = packaged.get_future();
        post(std::move(packaged));
        return result;
    }

    // Like submit(), for a task whose end nobody waits for: no future is filled, which costs a
    // wake-up call of its own. The task keeps its exceptions: one that escapes ends the process.
    void launch(std::move_only_function<void()> task) { post(std::move(task)); }

    struct Stats {
        size_t threads = 0;    // alive now, busy or idle
        size_t idle = 0;       // waiting for a task
        uint64_t started = 0;  // threads started so far
        uint64_t tasks = 0;    // tasks submitted so far
        size_t waiting = 0;    // submitted, not yet started
    };
    Stats stats() const;

private:
    struct State;
    void post(std::move_only_function<void()> task);
    static void work(std::shared_ptr<State> state);

    // Shared with the threads, which may outlive the pool.
    std::shared_ptr<State> state_;
};

// The process-wide pool. Never destroyed: at exit its threads may still run tasks, and a
// task may submit another.
BlockingPool& blocking_pool();

}  // namespace tarvenix
