#include "web/event_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/secret_mask.h"
#include "web_kit.h"

namespace tarvenix::web {
namespace {

using events::Event;
using testing::make_request;

// The server end of a connection, in memory: frames are recorded; sends can be held back,
// made to fail, and the client can close.
class FakeSocket final : public WebSocket {
public:
    bool send_text(std::string text) override {
        std::unique_lock lock(mutex_);
        ++sends_started_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !stalled_ || closed_; });
        if (closed_ || failing_) return false;
        frames_.push_back(std::move(text));
        cv_.notify_all();
        return true;
    }
    bool closed() const override {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    bool wait_closed(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return closed_; });
    }

    void close() { set([&] { closed_ = true; }); }
    void fail_sends() { set([&] { failing_ = true; }); }
    void stall(bool on) { set([&] { stalled_ = on; }); }

    // Bounded waits; false when the condition did not come.
    bool wait_frames(size_t n) { return wait([&] { return frames_.size() >= n; }); }
    bool wait_send_started(int n) { return wait([&] { return sends_started_ >= n; }); }
    std::vector<std::string> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    template <typename F>
    void set(F f) {
        std::lock_guard lock(mutex_);
        f();
        cv_.notify_all();
    }
    template <typename P>
    bool wait(P done) {
        std::unique_lock lock(mutex_);
        for (int i = 0; i < 200 && !done(); ++i) cv_.wait_for(lock, std::chrono::milliseconds(50));
        return done();
    }

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable cv_;
    std::vector<std::string> frames_;
    int sends_started_ = 0;
    bool closed_ = false, failing_ = false, stalled_ = false;
};

const std::vector<Header> kUpgrade = {{"Connection", "keep-alive, Upgrade"},
                                      {"Upgrade", "WebSocket"},
                                      {"Sec-WebSocket-Version", "13"},
                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

// One connection as the server runs it: the handler's upgrade task on a thread of its own.
class Stream {
public:
    explicit Stream(const BroadcastSender<Event>& tx) : ws_(std::make_shared<FakeSocket>()) {
        // The state copy goes at the end of this block: the test's sender stays the last one.
        AppState state = testing::make_test_state(config::Config::default_config(), tx);
        Request req = make_request("GET", "/api/events/ws", kUpgrade);
        req.upgradable = true;
        RouteInput input{req, {}, {}, {}};
        Response accepted = events_ws_handler(state, input);
        EXPECT_EQ(accepted.status, 101);
        thread_ = std::thread([this, task = std::move(accepted.upgrade)]() mutable {
            task(ws_);
            task = nullptr;
            std::lock_guard lock(mutex_);
            ended_ = true;
        });
    }
    ~Stream() {
        ws_->close();
        thread_.join();
    }
    FakeSocket& ws() { return *ws_; }
    bool wait_ended() {
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (ended_) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

private:
    std::shared_ptr<FakeSocket> ws_;
    std::mutex mutex_;  // guards ended_
    bool ended_ = false;
    std::thread thread_;
};

bool wait_receivers(const BroadcastSender<Event>& tx, size_t n) {
    for (int i = 0; i < 400 && tx.receiver_count() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return tx.receiver_count() == n;
}

Event progress(int i) { return Event(Event::TaskProgress{"Alpha", std::to_string(i)}); }
std::string progress_frame(int i) { return R"({"TaskProgress":{"agent":"Alpha","chunk":")" + std::to_string(i) + R"("}})"; }

TEST(EventStream, UpgradeRefusalsInOrder) {
    const std::vector<Header>& good = kUpgrade;
    auto without = [&](std::string_view name) {
        std::vector<Header> h;
        for (const Header& x : good) {
            if (x.name != name) h.push_back(x);
        }
        return h;
    };
    auto replaced = [&](std::string_view name, std::string value) {
        auto h = without(name);
        h.push_back({std::string(name), std::move(value)});
        return h;
    };
    struct Case {
        std::string_view method;
        std::vector<Header> headers;
        bool upgradable;
        int status;
        std::string_view body;
    };
    const std::vector<Case> cases = {
        {"HEAD", good, true, 405, "Request method must be `GET`"},
        {"HEAD", {}, false, 405, "Request method must be `GET`"},
        {"GET", {}, true, 400, "Connection header did not include 'upgrade'"},
        {"GET", replaced("Connection", "keep-alive"), true, 400, "Connection header did not include 'upgrade'"},
        {"GET", replaced("Connection", "upgraded"), true, 400, "Connection header did not include 'upgrade'"},
        {"GET", without("Upgrade"), true, 400, "`Upgrade` header did not include 'websocket'"},
        {"GET", replaced("Upgrade", "h2c"), true, 400, "`Upgrade` header did not include 'websocket'"},
        {"GET", without("Sec-WebSocket-Version"), true, 400, "`Sec-WebSocket-Version` header did not include '13'"},
        {"GET", replaced("Sec-WebSocket-Version", "8"), true, 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"GET", without("Sec-WebSocket-Key"), true, 400, "`Sec-WebSocket-Key` header missing"},
        {"GET", good, false, 426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
    };
    AppState state = testing::make_test_state();
    for (const Case& c : cases) {
        Request req = make_request(std::string(c.method), "/api/events/ws", c.headers);
        req.upgradable = c.upgradable;
        RouteInput input{req, {}, {}, {}};
        Response out = events_ws_handler(state, input);
        EXPECT_EQ(out.status, c.status) << c.body;
        EXPECT_EQ(out.body, c.body);
        EXPECT_EQ(out.header("Content-Type"), "text/plain; charset=utf-8") << c.body;
        EXPECT_FALSE(out.upgrade) << c.body;
    }
}

TEST(EventStream, FramesAreTheEventsJsonWithTheSecretMasked) {
    struct Case {
        Event event;
        std::string frame;
    };
    const std::string mask(SECRET_MASK);
    for (const auto& [event, frame] : std::initializer_list<Case>{
             {Event(Event::ToolExecuted{"Alpha", "retrieve_credential", {{"name", "k"}}, "hunter2"}),
              R"({"ToolExecuted":{"agent":"Alpha","tool":"retrieve_credential","input":{"name":"k"},"output":")" +
                  mask + R"("}})"},
             {Event(Event::ToolExecuted{"Alpha", "calculator", {{"expr", "1+1"}}, "2"}),
              R"({"ToolExecuted":{"agent":"Alpha","tool":"calculator","input":{"expr":"1+1"},"output":"2"}})"},
             {Event(Event::TaskEnd{"Alpha", "done"}, "web_default"), R"({"TaskEnd":{"agent":"Alpha","result":"done"}})"},
         }) {
        EXPECT_EQ(event_frame(event), frame);
    }
}

TEST(EventStream, EveryClientGetsEveryLaterEventInOrder) {
    BroadcastSender<Event> tx(128);
    tx.send(progress(-1));  // nobody subscribed: gone for good
    Stream a(tx), b(tx);
    ASSERT_TRUE(wait_receivers(tx, 2));
    for (int i = 0; i < 50; ++i) tx.send(progress(i));
    std::vector<std::string> want;
    for (int i = 0; i < 50; ++i) want.push_back(progress_frame(i));
    ASSERT_TRUE(a.ws().wait_frames(50));
    ASSERT_TRUE(b.ws().wait_frames(50));
    EXPECT_EQ(a.ws().frames(), want);
    EXPECT_EQ(b.ws().frames(), want);
}

TEST(EventStream, AStalledClientSkipsToTheOldestHeldWhileOthersLoseNothing) {
    BroadcastSender<Event> tx(128);
    Stream slow(tx), fast(tx);
    ASSERT_TRUE(wait_receivers(tx, 2));
    slow.ws().stall(true);
    tx.send(progress(0));
    ASSERT_TRUE(slow.ws().wait_send_started(1));  // event 0 is taken and its write hangs
    // In steps the fast client keeps up with, so only the stalled one falls behind.
    for (int i = 1; i <= 200; ++i) {
        tx.send(progress(i));
        if (i % 50 == 0) {
            ASSERT_TRUE(fast.ws().wait_frames(1 + i));
        }
    }
    slow.ws().stall(false);
    // 128 held: events 73 to 200 of the 200 published during the stall.
    ASSERT_TRUE(slow.ws().wait_frames(1 + 128));
    auto frames = slow.ws().frames();
    ASSERT_EQ(frames.size(), 129u);
    EXPECT_EQ(frames[0], progress_frame(0));
    EXPECT_EQ(frames[1], progress_frame(73));
    EXPECT_EQ(frames.back(), progress_frame(200));
    auto all = fast.ws().frames();
    for (int i = 0; i <= 200; ++i) EXPECT_EQ(all[i], progress_frame(i));
}

TEST(EventStream, TheTaskEndsOnCloseFailedSendOrClosedChannel) {
    struct Case {
        std::string_view why;
        std::function<void(FakeSocket&, std::optional<BroadcastSender<Event>>&)> end;
    };
    for (const auto& [why, end] : std::initializer_list<Case>{
             {"the client closed", [](FakeSocket& ws, auto&) { ws.close(); }},
             {"a send failed",
              [](FakeSocket& ws, auto& tx) {
                  ws.fail_sends();
                  tx->send(progress(1));
              }},
             {"the last sender went away", [](FakeSocket&, auto& tx) { tx.reset(); }},
         }) {
        std::optional<BroadcastSender<Event>> tx(std::in_place, 128);
        Stream stream(*tx);
        ASSERT_TRUE(wait_receivers(*tx, 1)) << why;
        end(stream.ws(), tx);
        EXPECT_TRUE(stream.wait_ended()) << why;
        if (tx) {
            EXPECT_EQ(tx->receiver_count(), 0u) << why;
        }
    }
}

}  // namespace
}  // namespace tarvenix::web
