/*
 * Checks the event stream endpoint from the upgrade request to the end of the stream. A Stream
 * builds a request, calls the handler and runs the returned upgrade task on an in-memory socket;
 * from then on each event sent through the broadcast channel is written to that socket by the
 * sending thread. The tests look at the recorded frames, at the channel's receiver count and at
 * how many owners the socket still has.
 */
#include "web/event_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/secret_mask.h"
#include "web_kit.h"

namespace tarvenix::web {
namespace {

using events::Event;
using testing::make_request;

// The server end of a connection, in memory: frames are recorded as they are queued; sends
// can be made to fail, and the client can close.
class FakeSocket final : public WebSocket {
public:
    using WebSocket::send_text;
    // Keeps the pointer rather than a copy of the text, so that a test can see whether two sockets
    // were given the same frame. False tells the stream that the client is lost.
    bool send_text(std::shared_ptr<const std::string> text) override {
        std::lock_guard lock(mutex_);
        if (closed_ || failing_) return false;
        frames_.push_back(std::move(text));
        return true;
    }
    bool closed() const override {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Does not wait at all; it only reports the present state, since these tests close the socket
    // themselves.
    bool wait_closed(std::chrono::milliseconds) override { return closed(); }
    // A socket that is already closed runs the function at once on the caller's thread; otherwise
    // it is kept for close(). Either way it is called without the lock, because it may use the
    // socket again and this mutex cannot be locked twice by one thread.
    void on_closed(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                on_close_.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }
    void limit_queue(std::size_t frames) override {
        std::lock_guard lock(mutex_);
        limit_ = frames;
    }

    void close() {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            // Taking the list out under the lock makes each function run once, even if close() is
            // called again, as the destructor of Stream does. The functions are destroyed on
            // return, along with any hold they have on the socket.
            calls.swap(on_close_);
        }
        for (auto& call : calls) call();
    }
    void fail_sends() {
        std::lock_guard lock(mutex_);
        failing_ = true;
    }
    std::vector<std::string> frames() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> texts;
        for (const auto& f : frames_) texts.push_back(*f);
        return texts;
    }
    std::vector<std::shared_ptr<const std::string>> shared_frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::size_t limit() const {
        std::lock_guard lock(mutex_);
        return limit_;
    }

private:
    mutable std::mutex mutex_;  // guards everything below
    std::vector<std::shared_ptr<const std::string>> frames_;
    std::vector<std::function<void()>> on_close_;
    std::size_t limit_ = 0;
    bool closed_ = false, failing_ = false;
};

// The values are deliberately not the plainest ones: "Upgrade" stands second in a list and
// "WebSocket" has capitals, and both must be accepted.
const std::vector<Header> kUpgrade = {{"Connection", "keep-alive, Upgrade"},
                                      {"Upgrade", "WebSocket"},
                                      {"Sec-WebSocket-Version", "13"},
                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

// One connection as the server runs it: the handler's upgrade task, run here, returns at
// once and leaves the stream open.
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
        // The socket is handed over by shared pointer, so the stream can keep it alive after the
        // task has returned.
        accepted.upgrade(ws_);
    }
    // Closing runs the functions registered by the stream, which ends it before the test's own
    // hold on the socket goes.
    ~Stream() { ws_->close(); }
    FakeSocket& ws() { return *ws_; }
    // Whether the stream let go of its socket.
    bool ended() const { return ws_.use_count() == 1; }

private:
    std::shared_ptr<FakeSocket> ws_;
};

Event progress(int i) { return Event(Event::TaskProgress{"Alpha", std::to_string(i)}); }
// Must match progress() exactly: for 7 the frame is
// {"TaskProgress":{"agent":"Alpha","chunk":"7"}}.
std::string progress_frame(int i) {
    return R"({"TaskProgress":{"agent":"Alpha","chunk":")" + std::to_string(i) + R"("}})";
}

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
    // Each row breaks one step while the earlier ones hold, which fixes the order: method,
    // Connection, Upgrade, version, key, and last whether the connection can be upgraded at all.
    // The second HEAD row breaks everything and still gets the 405. "upgraded" is refused because
    // a whole list item has to match, not a part of it.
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
        // A refusal must not carry an upgrade task, or the server would have something to run on a
        // connection that stays plain HTTP.
        EXPECT_FALSE(out.upgrade) << c.body;
    }
}

TEST(EventStream, FramesAreTheEventsJsonWithTheSecretMasked) {
    struct Case {
        Event event;
        std::string frame;
    };
    const std::string mask(SECRET_MASK);
    // Only the output of retrieve_credential is masked; its input and the calculator's output go
    // out as they are. The session given to TaskEnd does not appear in the frame.
    for (const auto& [event, frame] : std::initializer_list<Case>{
             {Event(Event::ToolExecuted{"Alpha", "retrieve_credential", {{"name", "k"}}, "hunter2"}),
              R"({"ToolExecuted":{"agent":"Alpha","tool":"retrieve_credential","input":{"name":"k"},"output":")" +
                  mask + R"("}})"},
             {Event(Event::ToolExecuted{"Alpha", "calculator", {{"expr", "1+1"}}, "2"}),
              R"({"ToolExecuted":{"agent":"Alpha","tool":"calculator","input":{"expr":"1+1"},"output":"2"}})"},
             {Event(Event::TaskEnd{"Alpha", "done"}, "web_default"),
              R"({"TaskEnd":{"agent":"Alpha","result":"done"}})"},
         }) {
        EXPECT_EQ(event_frame(event), frame);
    }
}

TEST(EventStream, EveryClientGetsEveryLaterEventInOrderAsOneFrameForAll) {
    BroadcastSender<Event> tx(128);
    tx.send(progress(-1));  // nobody subscribed: gone for good
    Stream a(tx), b(tx);
    EXPECT_EQ(tx.receiver_count(), 2u);
    // Fewer events than the channel's 128 places, so nothing here depends on what happens when a
    // client falls behind.
    for (int i = 0; i < 50; ++i) tx.send(progress(i));
    std::vector<std::string> want;
    for (int i = 0; i < 50; ++i) want.push_back(progress_frame(i));
    // Read directly after the last send, without waiting: the frames were queued during the sends.
    // The event numbered -1 is missing, as it was sent before either stream subscribed.
    EXPECT_EQ(a.ws().frames(), want);
    EXPECT_EQ(b.ws().frames(), want);
    // Written once: both sockets hold the same frame of each event.
    auto of_a = a.ws().shared_frames(), of_b = b.ws().shared_frames();
    ASSERT_EQ(of_a.size(), of_b.size());
    // Comparing shared pointers compares addresses, so equal text in two separate strings would
    // not pass.
    for (size_t i = 0; i < of_a.size(); ++i) EXPECT_EQ(of_a[i], of_b[i]) << i;
}

// Without a thread of its own: the task has returned, and each event goes to the socket as it
// is published, from any publisher, in order.
TEST(EventStream, AnOpenStreamHoldsNoThreadAndTakesEventsFromEveryPublisher) {
    BroadcastSender<Event> tx(128);
    Stream stream(tx);
    EXPECT_FALSE(stream.ended());
    // Falling behind costs a client what it would if the events waited in the channel.
    EXPECT_EQ(stream.ws().limit(), 128u);
    std::vector<std::thread> publishers;
    for (int p = 0; p < 4; ++p) {
        publishers.emplace_back([&tx, p] {
            // Publisher p uses the numbers from p * 1000 to p * 1000 + 99, so the four ranges
            // never overlap and each frame can be traced to its sender. Together they send 400
            // events, more than the channel's 128 places.
            for (int i = 0; i < 100; ++i) tx.send(progress(p * 1000 + i));
        });
    }
    for (auto& t : publishers) t.join();
    auto frames = stream.ws().frames();
    ASSERT_EQ(frames.size(), 400u);
    // Each publisher's events keep their order.
    for (int p = 0; p < 4; ++p) {
        int next = p * 1000;
        for (const auto& f : frames) {
            // Moves on only when the expected frame comes up. If a publisher's events 5 and 6 were
            // swapped, 6 would be passed over while 5 is awaited, and the count would stop at p *
            // 1000 + 6.
            if (f == progress_frame(next)) ++next;
        }
        EXPECT_EQ(next, p * 1000 + 100) << p;
    }
}

TEST(EventStream, TheStreamEndsOnCloseFailedSendOrClosedChannel) {
    struct Case {
        std::string_view why;
        // Takes the optional itself, not the sender inside it, so that a case can destroy the
        // sender.
        std::function<void(FakeSocket&, std::optional<BroadcastSender<Event>>&)> end;
    };
    for (const auto& [why, end] : std::initializer_list<Case>{
             {"the client closed", [](FakeSocket&ws, auto&) { ws.close(); }},
             {"a send failed",
              [](FakeSocket&ws, auto&tx) {
                  // The failure is noticed only when something is sent, so an event has to follow
                  // it.
                  ws.fail_sends();
                  tx->send(progress(1));
              }},
             {"the last sender went away", [](FakeSocket&, auto&tx) { tx.reset(); }},
         }) {
        std::optional<BroadcastSender<Event>> tx(std::in_place, 128);
        // The copy of the sender in the state is gone once this is built, so tx is the last one
        // and resetting it closes the channel.
        Stream stream(*tx);
        ASSERT_EQ(tx->receiver_count(), 1u) << why;
        end(stream.ws(), tx);
        // Checked at once: each of the three endings takes effect within the call that causes it.
        EXPECT_TRUE(stream.ended()) << why;
        // After a reset there is no sender left to ask for the count.
        if (tx) {
            EXPECT_EQ(tx->receiver_count(), 0u) << why;
        }
    }
}

}  // namespace
}  // namespace tarvenix::web
