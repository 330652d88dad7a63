#include "web/event_stream.h"

#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/ascii.h"
#include "common/log.h"

namespace tarvenix::web {
namespace {

bool has_token(std::optional<std::string_view> header, std::string_view token) {
    if (!header) return false;
    std::string_view rest = *header;
    for (;;) {
        size_t comma = rest.find(',');
        if (ascii::iequals(ascii::trim_blanks(rest.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

// The first refusal of an upgrade request, in the order browsers' frameworks test them.
std::optional<Response> refuse_upgrade(const Request& request) {
    if (request.method != "GET") return Response::text(405, "Request method must be `GET`");
    if (!has_token(request.header("Connection"), "upgrade")) {
        return Response::text(400, "Connection header did not include 'upgrade'");
    }
    auto upgrade = request.header("Upgrade");
    if (!upgrade || !ascii::iequals(ascii::trim_blanks(*upgrade), "websocket")) {
        return Response::text(400, "`Upgrade` header did not include 'websocket'");
    }
    auto version = request.header("Sec-WebSocket-Version");
    if (!version || ascii::trim_blanks(*version) != "13") {
        return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    }
    if (!request.header("Sec-WebSocket-Key")) return Response::text(400, "`Sec-WebSocket-Key` header missing");
    if (!request.upgradable) {
        return Response::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> event_frame(const events::Event& event) {
    // serialize() masks the output of the secret tool itself.
    try {
        return event.serialize();
    } catch (const std::exception& e) {
        log::get("tarvenix::web")->warn("Skipping an event that cannot be written: {}", e.what());
        return std::nullopt;
    }
}

Response events_ws_handler(const AppState& state, RouteInput& input) {
    if (auto refused = refuse_upgrade(input.request)) return std::move(*refused);
    Response r;
    r.status = 101;
    // Called once: the task takes the sender, so nothing here keeps the channel open.
    r.upgrade = [event_tx = state.event_tx](std::shared_ptr<WebSocket> ws) mutable {
        stream_events_ws(std::move(ws), std::move(event_tx));
    };
    return r;
}

namespace {

// The frames of the events the streams are sending, each written once for every stream: the
// channel hands each receiver the same event, and each socket holds the same frame. A frame
// is kept while its event is: in the channel, or with a receiver still to take it.
class SharedFrames {
public:
    // None when the event cannot be written.
    std::shared_ptr<const std::string> of(const std::shared_ptr<const events::Event>& event) {
        std::lock_guard lock(mutex_);
        // Streams take events in the order published, most often the newest: looked for from
        // the back. The address alone may be a gone event's, reused.
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
            if (it->key == event.get() && it->event.lock() == event) return it->frame;
        }
        // Events go in the order they came, as the channel drops its oldest first; the sweep
        // bounds the rest, should one be kept long.
        while (!frames_.empty() && frames_.front().event.expired()) frames_.pop_front();
        if (frames_.size() >= kSweepAt) std::erase_if(frames_, [](const Entry& e) { return e.event.expired(); });
        std::shared_ptr<const std::string> frame;
        if (auto text = event_frame(*event)) frame = std::make_shared<const std::string>(std::move(*text));
        frames_.push_back(Entry{event.get(), event, frame});
        return frame;
    }

private:
    static constexpr std::size_t kSweepAt = 1024;
    struct Entry {
        const events::Event* key;
        std::weak_ptr<const events::Event> event;
        std::shared_ptr<const std::string> frame;
    };
    std::mutex mutex_;          // guards frames_
    std::deque<Entry> frames_;  // oldest first
};

SharedFrames& shared_frames() {
    static auto* frames = new SharedFrames;  // never destroyed: streams may outlive static destruction
    return *frames;
}

// One open stream. Whoever learns of more (a publisher, the last sender leaving) moves what
// the receiver holds to the socket; one at a time, so frames keep the events' order.
class Stream {
public:
    Stream(std::shared_ptr<WebSocket> ws, BroadcastReceiver<events::Event> events)
        : ws_(std::move(ws)), events_(std::move(events)) {}

    void pump() {
        {
            std::lock_guard lock(mutex_);
            move_events();
        }
        // A close that found the lock taken left the end to whoever held it.
        if (closed_) end_now();
    }

    // On an I/O thread: never waits for a publisher turning its events into frames.
    void close() {
        closed_ = true;
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (lock) end();
    }

    void watch(const std::shared_ptr<Stream>& self) {
        std::lock_guard lock(mutex_);
        if (events_) {
            events_->on_ready([weak = std::weak_ptr<Stream>(self)] {
                if (auto stream = weak.lock()) stream->pump();
            });
        }
    }

private:
    void move_events() {
        while (events_) {
            if (closed_) return end();
            auto item = events_->try_recv();
            if (item.status == RecvStatus::Timeout) return;
            if (item.status == RecvStatus::Closed) return end();
            // A receiver that lagged gets the oldest event still held: nothing to do but go on.
            auto frame = shared_frames().of(item.value);
            if (frame && !ws_->send_text(std::move(frame))) return end();
        }
    }

    void end_now() {
        std::lock_guard lock(mutex_);
        end();
    }

    void end() {
        events_.reset();
        ws_.reset();
    }

    std::atomic<bool> closed_{false};  // the socket closed: the stream ends at its next chance
    std::mutex mutex_;                 // guards ws_, events_
    std::shared_ptr<WebSocket> ws_;
    std::optional<BroadcastReceiver<events::Event>> events_;
};

}  // namespace

void stream_events_ws(std::shared_ptr<WebSocket> ws, BroadcastSender<events::Event> event_tx) {
    // Falling behind costs what it would if the events waited in the channel.
    ws->limit_queue(event_tx.capacity());
    auto stream = std::make_shared<Stream>(ws, event_tx.subscribe());
    { auto released = std::move(event_tx); }
    stream->watch(stream);
    // The socket's close ends the stream, which lives until then.
    ws->on_closed([stream] { stream->close(); });
    stream->pump();  // what came before it watched, or the channel's end
}

}  // namespace tarvenix::web
