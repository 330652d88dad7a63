// Whole numbers written in decimal, for settings, identifiers and schedule texts.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace tarvenix {

// The whole of `text` as a T: an optional "+" (or "-" where T is signed), then one or more
// decimal digits; no white space, nothing after, no overflow.
template <std::integral T>
std::optional<T> parse_whole_number(std::string_view text) {
    bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    std::string_view digits = text;
    if (!plus && std::signed_integral<T> && digits.starts_with('-')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    T value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace tarvenix
