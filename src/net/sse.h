// Reads a text/event-stream body handed over in pieces of any size, by the rules of the HTML
// standard: lines end in CRLF, LF or CR; "data" lines of one event are joined by line feeds;
// a blank line dispatches; comment lines and unknown fields are ignored; an event cut off by
// the end of the stream is dropped. Keeps only the line and the event being read, each at most
// 16 MiB, so a misbehaving server cannot make it grow without end.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarvenix::net {

struct SseEvent {
    std::string type;  // "message" unless an "event" field named it
    std::string data;
    std::string id;
};

inline constexpr size_t kMaxSseLineBytes = size_t{16} << 20;
inline constexpr size_t kMaxSseEventBytes = size_t{16} << 20;  // the data of one event

class SseReader {
public:
    // Called per dispatched event; false stops reading.
    using OnEvent = std::function<bool(const SseEvent&)>;

    enum class Outcome { More, Stopped, Invalid };

    // Reads `bytes`, dispatching each complete event. Invalid: a line that is not UTF-8, or a
    // line or an event's data over its limit; error() then tells why, and the reader takes
    // nothing more.
    Outcome feed(std::string_view bytes, const OnEvent& on_event);

    const std::string& error() const { return error_; }

private:
    Outcome take_line(std::string_view line, const OnEvent& on_event);
    Outcome fail(std::string error);

    std::string line_;      // the incomplete line so far
    bool skip_lf_ = false;  // the last piece ended in CR: a leading LF belongs to that line end
    bool at_start_ = true;  // a byte-order mark may open the stream
    std::string data_;
    std::string type_;
    std::string last_id_;
    SseEvent event_;  // reused for each dispatch
    bool failed_ = false;
    std::string error_;
};

}  // namespace tarvenix::net
