/*
 * Derives new errors from existing ones, which stay unchanged, and turns errors and errno codes
 * into text.
 */
#include "common/error.h"

#include <cstring>

namespace tarvenix {

Error Error::prefixed(std::string_view prefix) const {
    Error e = *this;
    e.message_ = std::string(prefix) + message_;
    return e;
}

Error Error::context(std::string message) const {
    Error e(std::move(message));
    e.causes_.reserve(causes_.size() + 1);
    // With message "b" and causes {"c"}, context("a") gives message "a" with causes {"b", "c"}.
    e.causes_.push_back(message_);
    e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
    return e;
}

std::string Error::report() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
        out += "\n    " + causes_.front();
        return out;
    }
    for (size_t i = 0; i < causes_.size(); ++i) {
        out += "\n    " + std::to_string(i) + ": " + causes_[i];
    }
    return out;
}

std::string os_error_text(int code) {
    char buf[256];
    // The GNU strerror_r may return a static string and leave buf unused, so only its result is
    // read.
    const char* text = strerror_r(code, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tarvenix
