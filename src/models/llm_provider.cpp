/*
 * Renders an LlmError as text: display() puts a fixed prefix for its kind before the carried text,
 * while debug() wraps the quoted text in the variant's name.
 */
#include "models/llm_provider.h"

#include "common/debug_text.h"

namespace tarvenix::models {

std::string LlmError::display() const {
    switch (kind_) {
        case Kind::ApiError: return "API Request Failed: " + text_;
        case Kind::ParseError: return "Parsing Error: " + text_;
        case Kind::NetworkError: return "Network Error: " + text_;
    }
    // Reached only if kind_ holds none of the enumerators.
    return text_;
}

std::string LlmError::debug() const {
    switch (kind_) {
        case Kind::ApiError: return "ApiError(" + debug_text(text_) + ")";
        case Kind::ParseError: return "ParseError(" + debug_text(text_) + ")";
        case Kind::NetworkError: return "NetworkError(" + debug_text(text_) + ")";
    }
    return debug_text(text_);
}

}  // namespace tarvenix::models
