#include "json/writer.h"

#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "json/number.h"

namespace tarvenix::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escaped(std::string& out, std::string_view text) {
    size_t plain = 0;  // start of the run not yet copied
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(text, plain, text.size() - plain);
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
