/*
 * Splits arriving bytes into lines and assembles events from them. feed finds the line ends and
 * carries an unfinished line or a split CRLF over to the next call; take_line checks each whole
 * line and adds it to the pending event, which a blank line sends to the callback. fail makes the
 * reader refuse further input.
 */
#include "net/sse.h"

#include <cstdint>
#include <cstring>

#include "common/utf8.h"

namespace tarvenix::net {
namespace {

// The first CR or LF at or after `from`, or npos.
size_t find_line_end(std::string_view s, size_t from) {
    for (size_t i = from; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') return i;
    }
    return std::string_view::npos;
}

// Most event lines are plain ASCII; only the others need the full check.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    // Tests eight bytes at once for a set high bit. Everything before i is ASCII, so the full
    // check can begin at i without splitting a character.
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ULL) return utf8::is_valid(s.substr(i));
    }
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) & 0x80) return utf8::is_valid(s.substr(i));
    }
    return true;
}

}  // namespace

SseReader::Outcome SseReader::feed(std::string_view bytes, const OnEvent& on_event) {
    if (failed_) return Outcome::Invalid;
    size_t pos = 0;
    if (skip_lf_ && !bytes.empty()) {
        if (bytes.front() == '\n') pos = 1;
        skip_lf_ = false;
    }
    while (pos < bytes.size()) {
        size_t end = find_line_end(bytes, pos);
        // Measured before anything is appended, so line_ never outgrows the limit: with 5 bytes
        // held, pos 0 and the line end at index 3, the length is 5 + 3 - 0 = 8.
        size_t length = line_.size() + (end == std::string_view::npos ? bytes.size() : end) - pos;
        if (length > kMaxSseLineBytes) return fail("event stream line too long (over 16 MiB)");
        if (end == std::string_view::npos) {
            line_.append(bytes.substr(pos));
            break;
        }
        std::string_view line;
        if (line_.empty()) {
            line = bytes.substr(pos, end - pos);
        } else {
            line_.append(bytes.substr(pos, end - pos));
            line = line_;
        }
        size_t next = end + 1;
        if (bytes[end] == '\r') {
            if (next == bytes.size()) {
                skip_lf_ = true;
            } else if (bytes[next] == '\n') {
                ++next;
            }
        }
        // line may point into line_, so line_ is cleared only after take_line has returned.
        Outcome outcome = take_line(line, on_event);
        line_.clear();
        if (outcome != Outcome::More) return outcome;
        pos = next;
    }
    return Outcome::More;
}

SseReader::Outcome SseReader::take_line(std::string_view line, const OnEvent& on_event) {
    if (at_start_) {
        at_start_ = false;
        if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    }
    if (!valid_utf8(line)) return fail("event stream is not valid UTF-8: " + utf8::describe_error(line));
    if (line.empty()) {
        // A lone "data:" line leaves a line feed in data_, so it still dispatches, with empty
        // data; with no data line at all, only the type is reset.
        if (data_.empty()) {
            type_.clear();
            return Outcome::More;
        }
        data_.pop_back();  // the line feed after the last data line
        event_.type = type_.empty() ? "message" : type_;
        event_.data.swap(data_);
        // last_id_ is not cleared after a dispatch, so later events carry the same id until
        // another id line replaces it.
        event_.id = last_id_;
        data_.clear();
        type_.clear();
        return on_event(event_) ? Outcome::More : Outcome::Stopped;
    }
    if (line.front() == ':') return Outcome::More;
    auto colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // Only one space is dropped: a value that starts with two keeps the second.
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
        // data_ holds a line feed after each line; the last one is not part of the event.
        if (data_.size() + value.size() > kMaxSseEventBytes) return fail("event too large (over 16 MiB)");
        data_.append(value);
        data_.push_back('\n');
    } else if (field == "event") {
        type_ = value;
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) last_id_ = value;
    }
    return Outcome::More;
}

SseReader::Outcome SseReader::fail(std::string error) {
    failed_ = true;
    error_ = std::move(error);
    line_ = {};
    data_ = {};
    return Outcome::Invalid;
}

}  // namespace tarvenix::net
