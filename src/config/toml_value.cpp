#include "config/toml_value.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <locale.h>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <toml.hpp>
#include <tsl/ordered_map.h>

#include "common/utf8.h"

namespace tarvenix::config {
namespace {

using Document = toml::basic_value<toml::discard_comments, tsl::ordered_map, std::vector>;

std::string at(std::uint32_t line, std::uint32_t column) { return fmt::format(" at line {} column {}", line, column); }

// The library's message is a first line ("[error] toml::parse_key: an invalid key appeared.")
// followed by an excerpt of the document; keep only the first line, without its prefixes,
// so that no value of the file (a key, a password) reaches a log.
std::string clean_message(std::string_view what) {
    auto text = what.substr(0, what.find('\n'));
    if (text.starts_with("[error] ")) text.remove_prefix(8);
    if (auto colon = text.find(": ");
        colon != std::string_view::npos && text.substr(0, colon).find(' ') == std::string_view::npos) {
        text.remove_prefix(colon + 2);
    }
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
    return text.empty() ? std::string("invalid TOML") : std::string(text);
}

// Where a value stands in the text: its line and column, and the text of it as written within
// its line.
struct Place {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    std::string_view literal;
};

// The start of every line, so that a value's place costs a binary search: toml11's own
// locations count the lines from the start of the text for every value, which makes a large
// file take minutes.
class Places {
public:
    explicit Places(std::string_view text) : text_(text) {
        starts_.push_back(0);
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') starts_.push_back(i + 1);
        }
    }

    Place of(const Document& v) const {
        const auto* region = dynamic_cast<const toml::detail::region*>(toml::detail::get_region(v));
        if (!region) return from_library(v);
        auto offset = static_cast<size_t>(region->first() - region->begin());
        auto length = static_cast<size_t>(region->last() - region->first());
        if (offset > text_.size()) return from_library(v);
        auto line = std::prev(std::upper_bound(starts_.begin(), starts_.end(), offset));
        auto line_end = text_.find('\n', offset);
        if (line_end == std::string_view::npos) line_end = text_.size();
        return Place{static_cast<std::uint32_t>(line - starts_.begin() + 1),
                     static_cast<std::uint32_t>(offset - *line + 1),
                     text_.substr(offset, std::min(length, line_end - offset))};
    }

private:
    // A value without a place in the text: whatever the library says of it.
    static Place from_library(const Document& v) {
        auto loc = v.location();
        return Place{static_cast<std::uint32_t>(loc.line()), static_cast<std::uint32_t>(loc.column()), {}};
    }

    std::string_view text_;
    std::vector<size_t> starts_;
};

std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != '_') out.push_back(c);
    }
    return out;
}

// The library clamps integers beyond 64 bits to the limit; TOML refuses them.
Result<std::int64_t> exact_integer(const Document& v, const Place& place) {
    auto lit = without_underscores(place.literal);
    std::string_view digits = lit;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o' || digits[1] == 'b')) {
        base = digits[1] == 'x' ? 16 : digits[1] == 'o' ? 8 : 2;
        digits.remove_prefix(2);
    } else if (!digits.empty() && digits[0] == '+') {
        digits.remove_prefix(1);
    }
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
    if (ec == std::errc::result_out_of_range) {
        // The digits are not repeated: they may be a secret typed without quotes.
        return fail(fmt::format("integer is out of range for a 64-bit integer{}", at(place.line, place.column)));
    }
    if (ec != std::errc() || end != digits.data() + digits.size()) return v.as_integer();
    return out;
}

// The library turns a float too large for 64 bits into the largest finite value; read the
// literal again so that it rounds as any float does (to infinity).
double exact_float(const Document& v, const Place& place) {
    auto lit = without_underscores(place.literal);
    if (lit.empty() || lit.find("inf") != std::string::npos || lit.find("nan") != std::string::npos) {
        return v.as_floating();
    }
    static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    double out = ::strtod_l(lit.c_str(), &end, c_locale);
    if (end != lit.c_str() + lit.size()) return v.as_floating();
    return out;
}

// Where the string that starts at `open` ends (the index of its last character), or where
// its line ends when it is not closed on it: the reader stops there with an error, so
// nothing after it is ever nested by the reader.
size_t end_of_string(std::string_view text, size_t open) {
    const char quote = text[open];
    const bool escapes = quote == '"';
    const std::string_view triple = escapes ? R"(""")" : "'''";
    if (text.substr(open, 3) == triple) {
        for (size_t i = open + 3; i < text.size(); ++i) {
            if (escapes && text[i] == '\\') {
                ++i;
            } else if (text.substr(i, 3) == triple) {
                // Up to two more quotes belong to the text before the closing three.
                size_t after = text.find_first_not_of(quote, i);
                return (after == std::string_view::npos ? text.size() : after) - 1;
            }
        }
        return text.size() - 1;
    }
    for (size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\n') return i - 1;
        if (text[i] == quote) return i;
        if (escapes && text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ++i;
    }
    return text.size() - 1;
}

// The offset of the bracket that opens an array or inline table at a depth beyond
// kMaxTomlDepth, skipping strings and comments. Table headers count while they are open,
// which is at most two levels.
std::optional<size_t> too_deep(std::string_view text) {
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '#': i = std::min(text.find('\n', i), text.size()) - 1; break;
            case '"':
            case '\'': i = end_of_string(text, i); break;
            case '[':
            case '{':
                if (++depth > kMaxTomlDepth) return i;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return std::nullopt;
}

std::string position_of(std::string_view text, size_t offset) {
    auto before = text.substr(0, offset);
    auto line = static_cast<std::uint32_t>(std::ranges::count(before, '\n') + 1);
    auto line_start = before.rfind('\n');
    auto column = static_cast<std::uint32_t>(offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1);
    return at(line, column);
}

Result<TomlValue> convert(const Document& v, const Places& places) {
    TomlValue out;
    const Place place = places.of(v);
    out.line = place.line;
    out.column = place.column;
    switch (v.type()) {
        case toml::value_t::table:
            out.type = TomlValue::Type::Table;
            for (const auto& [key, child] : v.as_table()) {
                auto c = convert(child, places);
                if (!c) return fail(c.error());
                out.entries.emplace_back(key, std::move(*c));
            }
            break;
        case toml::value_t::array:
            out.type = TomlValue::Type::Array;
            for (const auto& child : v.as_array()) {
                auto c = convert(child, places);
                if (!c) return fail(c.error());
                out.elements.push_back(std::move(*c));
            }
            break;
        case toml::value_t::string:
            out.type = TomlValue::Type::String;
            out.text = v.as_string().str;
            break;
        case toml::value_t::integer: {
            out.type = TomlValue::Type::Integer;
            auto i = exact_integer(v, place);
            if (!i) return fail(i.error());
            out.integer = *i;
            break;
        }
        case toml::value_t::floating:
            out.type = TomlValue::Type::Float;
            out.number = exact_float(v, place);
            break;
        case toml::value_t::boolean:
            out.type = TomlValue::Type::Boolean;
            out.boolean = v.as_boolean();
            break;
        case toml::value_t::offset_datetime:
        case toml::value_t::local_datetime:
        case toml::value_t::local_date:
        case toml::value_t::local_time: out.type = TomlValue::Type::DateTime; break;
        case toml::value_t::empty: return fail("empty value" + at(out.line, out.column));
    }
    return out;
}

}  // namespace

Result<TomlValue> parse_toml(std::string_view text) {
    if (text.size() > kMaxTomlBytes) return fail("the file is larger than 1 MiB");
    if (!utf8::is_valid(text)) return fail("stream did not contain valid UTF-8: " + utf8::describe_error(text));
    if (auto deep = too_deep(text)) {
        return fail(fmt::format("arrays and inline tables nest deeper than {} levels{}", kMaxTomlDepth,
                                position_of(text, *deep)));
    }
    try {
        std::istringstream in{std::string(text)};
        auto doc = toml::parse<toml::discard_comments, tsl::ordered_map, std::vector>(in, "config.toml");
        auto root = convert(doc, Places(text));
        if (!root) return root;
        root->line = 0;
        root->column = 0;
        return root;
    } catch (const toml::exception& e) {
        return fail(clean_message(e.what()) + at(e.location().line(), e.location().column()));
    } catch (const std::exception& e) {
        return fail(clean_message(e.what()));
    }
}

}  // namespace tarvenix::config
