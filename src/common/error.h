// Failures as values: a human-readable message with an optional chain of causes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarvenix {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    const std::string& message() const { return message_; }
    // Underlying causes, nearest first.
    const std::vector<std::string>& causes() const { return causes_; }

    // "Failed to save skill: " + message, flattened into one message.
    Error prefixed(std::string_view prefix) const;
    // A new error with `message` whose cause chain starts with this error.
    Error context(std::string message) const;

    // The message, and when there are causes: a blank line, "Caused by:" and the causes.
    std::string report() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// What a call that can fail gives back: its value, or the Error. Dropping one unread is a
// compiler warning, so no failure is lost without a word; where ignoring it is right, cast
// it to void and say why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
};

using Status = Result<void>;

// The OS error text for errno `code`, in the form "Permission denied (os error 13)".
std::string os_error_text(int code);

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace tarvenix
