// The channels every subsystem uses between threads: a bounded multi-producer queue,
// a one-shot reply, and a broadcast in which a lagging receiver loses the oldest values.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace tarvenix {

enum class RecvStatus { Value, Timeout, Closed };

// ---------------------------------------------------------------------------
// Bounded queue: many counted senders, one receiver.

namespace detail {
template <typename T>
struct QueueState {
    explicit QueueState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;  // guards everything below
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> items;
    size_t capacity;
    size_t senders = 1;
    bool receiver_alive = true;
    // Set for a channel whose values are taken as they are sent (direct_channel).
    std::function<bool(T&&)> take;
};
}  // namespace detail

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { release(); }

    // Blocks while the queue is full. False when the receiver is gone (the value is dropped).
    bool send(T value) const {
        std::unique_lock lock(s_->mutex);
        if (s_->take) {
            if (s_->receiver_alive && !s_->take(std::move(value))) s_->receiver_alive = false;
            return s_->receiver_alive;
        }
        s_->not_full.wait(lock, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
        if (!s_->receiver_alive) return false;
        s_->items.push_back(std::move(value));
        s_->not_empty.notify_one();
        return true;
    }

    bool is_closed() const {
        std::lock_guard lock(s_->mutex);
        return !s_->receiver_alive;
    }

private:
    void release() {
        if (!s_) return;
        // Declared before the lock: when this is the last owner, the state goes after the unlock.
        auto state = std::move(s_);
        std::lock_guard lock(state->mutex);
        if (--state->senders == 0) state->not_empty.notify_all();
    }
    std::shared_ptr<detail::QueueState<T>> s_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        s_ = std::move(o.s_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value; nullopt once the queue is empty and every sender is gone.
    std::optional<T> recv() {
        std::unique_lock lock(s_->mutex);
        s_->not_empty.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
        return take(lock);
    }

    // Like recv(), but gives up after `timeout`; `status` tells why nothing came.
    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, RecvStatus* status = nullptr) {
        std::unique_lock lock(s_->mutex);
        bool ready = s_->not_empty.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
        if (!ready) {
            if (status) *status = RecvStatus::Timeout;
            return std::nullopt;
        }
        auto v = take(lock);
        if (status) *status = v ? RecvStatus::Value : RecvStatus::Closed;
        return v;
    }

    // Stops receiving: blocked and later senders see the queue closed.
    void close() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        s_->receiver_alive = false;
        s_->items.clear();
        s_->not_full.notify_all();
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (s_->items.empty()) return std::nullopt;
        T v = std::move(s_->items.front());
        s_->items.pop_front();
        s_->not_full.notify_one();
        return v;
    }
    std::shared_ptr<detail::QueueState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
    auto s = std::make_shared<detail::QueueState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

// A channel without a queue or a receiving thread: each value sent is handed to `take` on the
// sending thread, one send at a time, in the order sent, and send() returns once `take` has.
// `take` returning false closes the channel, as a receiver going away would; it must not use
// the channel itself.
template <typename T>
Sender<T> direct_channel(std::function<bool(T&&)> take) {
    auto s = std::make_shared<detail::QueueState<T>>(1);
    s->take = std::move(take);
    return Sender<T>(std::move(s));
}

// ---------------------------------------------------------------------------
// One-shot: one value, once; the receiver tells an answer from a dropped sender.

namespace detail {
template <typename T>
struct OneShotState {
    std::mutex mutex;  // guards everything below
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_done = false;
    bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        drop();
        s_ = std::move(o.s_);
        return *this;
    }
    ~OneShotSender() { drop(); }

    // False when the receiver is gone or a value was sent already.
    bool send(T value) {
        if (!s_) return false;
        std::lock_guard lock(s_->mutex);
        if (s_->sender_done || !s_->receiver_alive) return false;
        s_->value = std::move(value);
        s_->sender_done = true;
        s_->cv.notify_all();
        return true;
    }

    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mutex);
        return !s_->receiver_alive;
    }

private:
    void drop() {
        if (!s_) return;
        // Declared before the lock: when this is the last owner, the state goes after the unlock.
        auto state = std::move(s_);
        std::lock_guard lock(state->mutex);
        state->sender_done = true;
        state->cv.notify_all();
    }
    std::shared_ptr<detail::OneShotState<T>> s_;
};

template <typename T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    // The receiver overwritten is gone: its sender sees the channel closed.
    OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
        if (this != &o) {
            leave();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneShotReceiver() { leave(); }

    // The value, or nullopt when the sender was dropped without answering.
    std::optional<T> recv() {
        std::unique_lock lock(s_->mutex);
        s_->cv.wait(lock, [&] { return s_->sender_done; });
        return take();
    }

    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, RecvStatus* status = nullptr) {
        std::unique_lock lock(s_->mutex);
        if (!s_->cv.wait_for(lock, timeout, [&] { return s_->sender_done; })) {
            if (status) *status = RecvStatus::Timeout;
            return std::nullopt;
        }
        auto v = take();
        if (status) *status = v ? RecvStatus::Value : RecvStatus::Closed;
        return v;
    }

private:
    void leave() {
        if (!s_) return;
        auto state = std::move(s_);  // goes after the unlock, like the sender's
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
    }
    std::optional<T> take() {
        auto v = std::move(s_->value);
        s_->value.reset();
        return v;
    }
    std::shared_ptr<detail::OneShotState<T>> s_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------
// Broadcast: every subscriber sees each value sent after it subscribed. The channel
// holds the last `capacity` values; a receiver further behind loses the oldest and
// is told how many it missed. Sending never blocks. A receiver may wait without a thread:
// it is called back when there is more (on_ready) and takes what is there (try_recv).

template <typename T>
class BroadcastReceiver;

namespace detail {
template <typename T>
struct BroadcastState {
    explicit BroadcastState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;  // guards everything below
    std::condition_variable cv;
    std::deque<std::shared_ptr<const T>> ring;  // values first_seq .. next_seq-1
    uint64_t first_seq = 0;
    uint64_t next_seq = 0;
    size_t capacity;
    size_t senders = 1;
    size_t receivers = 0;
    uint64_t next_receiver = 0;
    // The receivers' on_ready calls, by receiver.
    std::vector<std::pair<uint64_t, std::shared_ptr<const std::function<void()>>>> watchers;

    using Watchers = std::vector<std::shared_ptr<const std::function<void()>>>;
    Watchers watching(const std::lock_guard<std::mutex>&) const {
        Watchers out;
        for (const auto& w : watchers) out.push_back(w.second);
        return out;
    }
};

template <typename T>
void call_all(const typename BroadcastState<T>::Watchers& watchers) {
    for (const auto& w : watchers) (*w)();
}
}  // namespace detail

template <typename T>
class BroadcastSender {
public:
    explicit BroadcastSender(size_t capacity) : s_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
    // A copy of a moved-from sender is just as empty.
    BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    ~BroadcastSender() {
        if (!s_) return;
        typename detail::BroadcastState<T>::Watchers closed;
        {
            std::lock_guard lock(s_->mutex);
            if (--s_->senders == 0) {
                s_->cv.notify_all();
                closed = s_->watching(lock);
            }
        }
        detail::call_all<T>(closed);
    }

    // The number of subscribers that will see the value; 0 when nobody is subscribed
    // (the value is then dropped).
    size_t send(T value) const {
        typename detail::BroadcastState<T>::Watchers ready;
        size_t receivers = 0;
        {
            std::lock_guard lock(s_->mutex);
            if (s_->receivers == 0) return 0;
            s_->ring.push_back(std::make_shared<const T>(std::move(value)));
            ++s_->next_seq;
            while (s_->ring.size() > s_->capacity) {
                s_->ring.pop_front();
                ++s_->first_seq;
            }
            s_->cv.notify_all();
            receivers = s_->receivers;
            ready = s_->watching(lock);
        }
        detail::call_all<T>(ready);
        return receivers;
    }

    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(s_); }

    size_t receiver_count() const {
        std::lock_guard lock(s_->mutex);
        return s_->receivers;
    }

    size_t capacity() const { return s_->capacity; }  // set at creation, never changed

private:
    std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <typename T>
class BroadcastReceiver {
public:
    // One received item: a value, or the count of values lost to lag, or the end.
    struct Item {
        RecvStatus status = RecvStatus::Closed;
        std::shared_ptr<const T> value;  // set when status == Value
        uint64_t lagged = 0;             // > 0: this many values were lost before `value`
    };

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mutex);
        ++s_->receivers;
        next_ = s_->next_seq;
        id_ = s_->next_receiver++;
    }
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_), id_(o.id_) {}
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        --s_->receivers;
        std::erase_if(s_->watchers, [&](const auto& w) { return w.first == id_; });
    }

    // Calls `fn` after every value sent from now on and once the last sender is gone, on the
    // thread that sent or left, outside the channel's lock; replaces an earlier `fn`. A call
    // already under way may still run after the receiver is gone, so `fn` must not rely on it.
    void on_ready(std::function<void()> fn) {
        auto call = std::make_shared<const std::function<void()>>(std::move(fn));
        std::lock_guard lock(s_->mutex);
        std::erase_if(s_->watchers, [&](const auto& w) { return w.first == id_; });
        s_->watchers.emplace_back(id_, std::move(call));
    }

    // Like recv(), without waiting: Timeout when nothing is there yet.
    Item try_recv() {
        std::lock_guard lock(s_->mutex);
        if (next_ >= s_->next_seq && s_->senders > 0) return Item{RecvStatus::Timeout, nullptr, 0};
        return take();
    }

    Item recv() {
        std::unique_lock lock(s_->mutex);
        s_->cv.wait(lock, [&] { return next_ < s_->next_seq || s_->senders == 0; });
        return take();
    }

    template <typename Rep, typename Period>
    Item recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(s_->mutex);
        if (!s_->cv.wait_for(lock, timeout, [&] { return next_ < s_->next_seq || s_->senders == 0; })) {
            return Item{RecvStatus::Timeout, nullptr, 0};
        }
        return take();
    }

private:
    Item take() {
        if (next_ >= s_->next_seq) return Item{RecvStatus::Closed, nullptr, 0};
        uint64_t lagged = 0;
        if (next_ < s_->first_seq) {
            lagged = s_->first_seq - next_;
            next_ = s_->first_seq;
        }
        auto v = s_->ring[next_ - s_->first_seq];
        ++next_;
        return Item{RecvStatus::Value, std::move(v), lagged};
    }

    std::shared_ptr<detail::BroadcastState<T>> s_;
    uint64_t next_ = 0;
    uint64_t id_ = 0;  // its place among the channel's watchers
};

}  // namespace tarvenix
