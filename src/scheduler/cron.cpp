#include "scheduler/cron.h"

#include <limits>
#include <optional>

#include "common/unicode.h"

namespace tarvenix::scheduler {
namespace {

// Decimal digits with at most one leading "+", fitting 32 bits without sign.
std::optional<std::uint32_t> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Rules 5 and 6: a range "a-b" or a plain number; the field holds no ",".
bool range_or_number_matches(std::string_view field, std::uint32_t value) {
    auto dash = field.find('-');
    if (dash == std::string_view::npos) {
        auto n = parse_number(field);
        return n && *n == value;
    }
    auto low_text = field.substr(0, dash);
    auto high_text = field.substr(dash + 1);
    if (high_text.find('-') != std::string_view::npos) return false;  // more than two parts
    auto low = parse_number(low_text);
    auto high = parse_number(high_text);
    return low && high && *low <= value && value <= *high;
}

bool is_leap(std::uint64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

struct Date {
    std::uint32_t day;    // 1 to 31
    std::uint32_t month;  // 1 to 12
};

// Proleptic Gregorian date of `days` since 1 January 1970.
Date civil_date(std::uint64_t days) {
    // Whole 400-year cycles first: each is 146097 days and ends where it began, so the walk
    // below stays short for any time, however far off.
    constexpr std::uint64_t kCycleDays = 146097;
    days %= kCycleDays;
    std::uint64_t year = 1970;
    for (;;) {
        std::uint64_t length = is_leap(year) ? 366 : 365;
        if (days < length) break;
        days -= length;
        ++year;
    }
    const std::uint32_t lengths[12] = {31, is_leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::uint32_t month = 0;
    while (days >= lengths[month]) {
        days -= lengths[month];
        ++month;
    }
    return {static_cast<std::uint32_t>(days) + 1, month + 1};
}

}  // namespace

bool cron_field_matches(std::string_view field, std::uint32_t value) {
    if (field.empty()) return false;
    if (field == "*") return true;
    if (field.starts_with("*/")) {
        if (auto step = parse_number(field.substr(2))) return *step != 0 && value % *step == 0;
    }
    if (field.find(',') != std::string_view::npos) {
        for (std::size_t begin = 0;;) {
            auto comma = field.find(',', begin);
            auto piece = field.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
            if (cron_field_matches(piece, value)) return true;
            if (comma == std::string_view::npos) return false;
            begin = comma + 1;
        }
    }
    return range_or_number_matches(field, value);
}

bool cron_matches(std::string_view expression, std::uint64_t unix_seconds) {
    auto fields = unicode::split_white_space(expression);
    if (fields.size() != 5) return false;
    const std::uint64_t days = unix_seconds / 86400;
    if (!cron_field_matches(fields[0], static_cast<std::uint32_t>(unix_seconds / 60 % 60))) return false;
    if (!cron_field_matches(fields[1], static_cast<std::uint32_t>(unix_seconds / 3600 % 24))) return false;
    // The calendar only once the clock fields match: most jobs stop at the minute.
    const Date date = civil_date(days);
    if (!cron_field_matches(fields[2], date.day)) return false;
    if (!cron_field_matches(fields[3], date.month)) return false;
    return cron_field_matches(fields[4], static_cast<std::uint32_t>((days + 3) % 7 + 1));
}

}  // namespace tarvenix::scheduler
