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

// What each byte is written as, padded to eight bytes so that it is stored in one go.
struct Escape {
    char bytes[8];
    unsigned char length;
};
constexpr std::array<Escape, 256> kEscapes = [] {
    std::array<Escape, 256> escapes{};
    for (int c = 0; c < 256; ++c) {
        Escape& e = escapes[c];
        if (kWrittenLength[c] == 1) {
            e.bytes[0] = static_cast<char>(c);
            e.length = 1;
            continue;
        }
        e.bytes[0] = '\\';
        switch (c) {
            case '"': e.bytes[1] = '"'; break;
            case '\\': e.bytes[1] = '\\'; break;
            case '\b': e.bytes[1] = 'b'; break;
            case '\f': e.bytes[1] = 'f'; break;
            case '\n': e.bytes[1] = 'n'; break;
            case '\r': e.bytes[1] = 'r'; break;
            case '\t': e.bytes[1] = 't'; break;
            default:
                e.bytes[1] = 'u';
                e.bytes[2] = '0';
                e.bytes[3] = '0';
                e.bytes[4] = kHex[c >> 4];
                e.bytes[5] = kHex[c & 0xF];
        }
        e.length = kWrittenLength[c];
    }
    return escapes;
}();

// Eight bytes at a time: most of a prompt is runs of bytes that stand as they are. Each test
// keeps within its byte (the seven low bits are summed apart from the high one), so every
// flag is exact and one look at a word finds all its bytes to escape.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;

std::uint64_t load_word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

void store_word(char* p, std::uint64_t w) { std::memcpy(p, &w, sizeof w); }

std::uint64_t zero_bytes(std::uint64_t x) { return ~(((x & kLows) + kLows) | x) & kHighs; }

// The high bit of each byte of `w` (as it lies in memory) that is a quotation mark, a
// backslash or below U+0020, the first byte in the lowest bits.
std::uint64_t special_bytes(std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    std::uint64_t control = ~(((w & kLows) + kOnes * 0x60) | w) & kHighs;
    return zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) | control;
}

std::size_t flagged_at(std::uint64_t flags) { return static_cast<std::size_t>(std::countr_zero(flags)) / 8; }

// Sized in a first pass and written in a second: a prompt holds thousands of quotation marks
// and line ends, and appending each escape on its own cost more than the rest of the text.
void append_escaped(std::string& out, std::string_view text) {
    const char* in = text.data();
    const std::size_t n = text.size();
    // Words are taken while sixteen bytes are left, so that an eight-byte store or load from
    // anywhere within the word stays within both texts: every byte still to come takes at
    // least one byte of the output.
    const std::size_t words_end = n >= 16 ? (n - 16) / 8 * 8 + 8 : 0;
    std::size_t length = n;
    for (std::size_t i = 0; i < words_end; i += 8) {
        for (std::uint64_t flags = special_bytes(load_word(in + i)); flags != 0; flags &= flags - 1) {
            length += kWrittenLength[static_cast<unsigned char>(in[i + flagged_at(flags)])] - 1;
        }
    }
    for (std::size_t i = words_end; i < n; ++i) length += kWrittenLength[static_cast<unsigned char>(in[i])] - 1;
    const std::size_t start = out.size();
    if (length == n) {
        out.append(text);
        return;
    }
    // The size handed to the lambda may exceed the one asked for (libstdc++ 12): the end written counts.
    out.resize_and_overwrite(start + length, [&](char* buffer, std::size_t) {
        char* at = buffer + start;
        for (std::size_t i = 0; i < words_end; i += 8) {
            std::uint64_t flags = special_bytes(load_word(in + i));
            std::size_t from = 0;  // the word's first byte not yet written
            for (; flags != 0; flags &= flags - 1) {
                std::size_t k = flagged_at(flags);
                store_word(at, load_word(in + i + from));
                at += k - from;
                const Escape& e = kEscapes[static_cast<unsigned char>(in[i + k])];
                store_word(at, load_word(e.bytes));
                at += e.length;
                from = k + 1;
            }
            store_word(at, load_word(in + i + from));
            at += 8 - from;
        }
        for (std::size_t i = words_end; i < n; ++i) {
            const Escape& e = kEscapes[static_cast<unsigned char>(in[i])];
            if (e.length == 1) {
                *at++ = in[i];
                continue;
            }
            std::memcpy(at, e.bytes, e.length);
            at += e.length;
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
