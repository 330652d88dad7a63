#include "models/llm_provider.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace tarvenix::models {
namespace {

// A text in double quotes, escaped so that control characters stay visible.
std::string quoted(std::string_view raw) {
    std::string text = utf8::lossy(raw);
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:x}}}", c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string LlmError::display() const {
    switch (kind_) {
    case Kind::ApiError: return "API Request Failed: " + text_;
    case Kind::ParseError: return "Parsing Error: " + text_;
    case Kind::NetworkError: return "Network Error: " + text_;
    }
    return text_;
}

std::string LlmError::debug() const {
    switch (kind_) {
    case Kind::ApiError: return "ApiError(" + quoted(text_) + ")";
    case Kind::ParseError: return "ParseError(" + quoted(text_) + ")";
    case Kind::NetworkError: return "NetworkError(" + quoted(text_) + ")";
    }
    return quoted(text_);
}

}  // namespace tarvenix::models
