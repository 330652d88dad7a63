#include "json/writer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "json/number.h"

namespace tarvenix::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of each byte as written: 1 when it stands as it is, 2 for a short escape, 6 for \u00xx.
constexpr std::array<unsigned char, 256> kWrittenLength = [] {
    std::array<unsigned char, 256> lengths{};
    for (int c = 0; c < 256; ++c) lengths[c] = c < 0x20 ? 6 : 1;
    for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) lengths[c] = 2;
    return lengths;
}();

// Eight bytes at a time: most of a prompt is runs of bytes that stand as they are. A byte is
// flagged in special_bytes when it is a quotation mark, a backslash or below U+0020; a borrow
// may also flag bytes after a flagged one, never before, so the first flag is exact.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

std::uint64_t zero_bytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// `w` holds the bytes as they lie in memory; the flags are in text order from the lowest bit.
std::uint64_t special_bytes(std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHighs);
}

std::uint64_t load_word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The offset within its word of the first flagged byte.
std::size_t first_flagged(std::uint64_t flags) { return static_cast<std::size_t>(std::countr_zero(flags)) / 8; }

char* write_escape(char* at, unsigned char c) {
    *at++ = '\\';
    switch (c) {
        case '"': *at++ = '"'; break;
        case '\\': *at++ = '\\'; break;
        case '\b': *at++ = 'b'; break;
        case '\f': *at++ = 'f'; break;
        case '\n': *at++ = 'n'; break;
        case '\r': *at++ = 'r'; break;
        case '\t': *at++ = 't'; break;
        default:
            *at++ = 'u';
            *at++ = '0';
            *at++ = '0';
            *at++ = kHex[c >> 4];
            *at++ = kHex[c & 0xF];
    }
    return at;
}

// Sized in a first pass and written in a second: a prompt holds thousands of quotation marks
// and line ends, and appending each escape on its own cost more than the rest of the text.
void append_escaped(std::string& out, std::string_view text) {
    const char* in = text.data();
    const std::size_t n = text.size();
    std::size_t length = n;
    std::size_t from = 0;
    while (from + 8 <= n) {
        std::uint64_t flags = special_bytes(load_word(in + from));
        if (flags == 0) {
            from += 8;
            continue;
        }
        from += first_flagged(flags);
        length += kWrittenLength[static_cast<unsigned char>(in[from])] - 1;
        ++from;
    }
    for (; from < n; ++from) length += kWrittenLength[static_cast<unsigned char>(in[from])] - 1;
    const std::size_t start = out.size();
    if (length == n) {
        out.append(text);
        return;
    }
    // The size handed to the lambda may exceed the one asked for (libstdc++ 12): the end written counts.
    out.resize_and_overwrite(start + length, [&](char* buffer, std::size_t) {
        char* at = buffer + start;
        std::size_t i = 0;
        // Each word is stored whole before its flagged byte is written over: every byte still
        // to come takes at least one byte of the output, so the eight always fit.
        while (i + 8 <= n) {
            std::uint64_t w = load_word(in + i);
            std::uint64_t flags = special_bytes(w);
            std::memcpy(at, &w, sizeof w);
            if (flags == 0) {
                at += 8;
                i += 8;
                continue;
            }
            std::size_t run = first_flagged(flags);
            at = write_escape(at + run, static_cast<unsigned char>(in[i + run]));
            i += run + 1;
        }
        for (; i < n; ++i) {
            auto c = static_cast<unsigned char>(in[i]);
            if (kWrittenLength[c] == 1) {
                *at++ = static_cast<char>(c);
            } else {
                at = write_escape(at, c);
            }
        }
        return static_cast<std::size_t>(at - buffer);
    });
}

template <typename I>
void append_integer(std::string& out, I value) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, end);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    out += '"';
    if (utf8::is_valid(text)) {
        append_escaped(out, text);
    } else {
        append_escaped(out, utf8::lossy(text));
    }
    out += '"';
}

void Writer::new_line() {
    out_ += '\n';
    out_.append(counts_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_ += ',';
    if (style_ == Style::Pretty) new_line();
}

void Writer::open(char bracket) {
    before_value();
    out_ += bracket;
    counts_.push_back(0);
}

void Writer::close(char bracket) {
    bool empty = counts_.back() == 0;
    counts_.pop_back();
    if (!empty && style_ == Style::Pretty) new_line();
    out_ += bracket;
}

void Writer::raw(std::string_view text) {
    before_value();
    out_ += text;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::integer(std::int64_t value) {
    before_value();
    append_integer(out_, value);
}

void Writer::integer(std::uint64_t value) {
    before_value();
    append_integer(out_, value);
}

void Writer::number(double value) {
    before_value();
    append_number(out_, value, exponent_sign_);
}

void Writer::number(float value) {
    before_value();
    append_number(out_, value, exponent_sign_);
}

void Writer::string(std::string_view value) {
    before_value();
    append_string(out_, value);
}

// Written straight into the text, in one pass: an embedding holds thousands of numbers.
void Writer::numbers(std::span<const float> values) {
    begin_array();
    if (values.empty()) {
        end_array();
        return;
    }
    const bool pretty = style_ == Style::Pretty;
    const std::size_t indent = pretty ? counts_.size() * 2 : 0;
    // Each number: its separator, the line and indentation before it, the number itself.
    const std::size_t room = values.size() * (2 + indent + kMaxNumberLength);
    const std::size_t start = out_.size();
    out_.resize_and_overwrite(start + room, [&](char* text, std::size_t) {
        char* at = text + start;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) *at++ = ',';
            if (pretty) {
                *at++ = '\n';
                std::memset(at, ' ', indent);
                at += indent;
            }
            at = write_number(at, values[i], exponent_sign_);
        }
        return static_cast<std::size_t>(at - text);
    });
    counts_.back() = static_cast<std::uint32_t>(values.size());
    end_array();
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view key) {
    if (counts_.back()++ > 0) out_ += ',';
    if (style_ == Style::Pretty) new_line();
    append_string(out_, key);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
}

// Iterative, so that a deeply nested value built elsewhere cannot exhaust the stack.
void Writer::value(const nlohmann::json& root) {
    struct Frame {
        const nlohmann::json* node;
        nlohmann::json::const_iterator next;
    };
    std::vector<Frame> stack;
    const nlohmann::json* node = &root;
    for (;;) {
        if (node != nullptr) {
            switch (node->type()) {
                case nlohmann::json::value_t::object:
                    begin_object();
                    stack.push_back({node, node->cbegin()});
                    break;
                case nlohmann::json::value_t::array:
                    begin_array();
                    stack.push_back({node, node->cbegin()});
                    break;
                case nlohmann::json::value_t::string: string(node->get_ref<const std::string&>()); break;
                case nlohmann::json::value_t::boolean: boolean(node->get<bool>()); break;
                case nlohmann::json::value_t::number_integer: integer(node->get<std::int64_t>()); break;
                case nlohmann::json::value_t::number_unsigned: integer(node->get<std::uint64_t>()); break;
                case nlohmann::json::value_t::number_float: number(node->get<double>()); break;
                default: null(); break;  // null; binary and discarded values never come from text
            }
            node = nullptr;
        }
        if (stack.empty()) return;
        Frame& top = stack.back();
        if (top.next == top.node->cend()) {
            if (top.node->is_object()) {
                end_object();
            } else {
                end_array();
            }
            stack.pop_back();
            continue;
        }
        if (top.node->is_object()) key(top.next.key());
        node = &*top.next;
        ++top.next;
    }
}

std::string dump(const nlohmann::json& value, Writer::Style style) {
    std::string out;
    Writer(out, style).value(value);
    return out;
}

}  // namespace tarvenix::json
