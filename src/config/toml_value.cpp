#include "config/toml_value.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <sstream>

#include <fmt/format.h>
#include <toml.hpp>
#include <tsl/ordered_map.h>

#include "common/utf8.h"

namespace tarvenix::config {
namespace {

using Document = toml::basic_value<toml::discard_comments, tsl::ordered_map, std::vector>;

std::string at(std::uint32_t line, std::uint32_t column) {
    return fmt::format(" at line {} column {}", line, column);
}

// The library's message is a first line ("[error] toml::parse_key: an invalid key appeared.")
// followed by an excerpt of the document; keep only the first line, without its prefixes,
// so that no value of the file (a key, a password) reaches a log.
std::string clean_message(std::string_view what) {
    auto text = what.substr(0, what.find('\n'));
    if (text.starts_with("[error] ")) text.remove_prefix(8);
    if (auto colon = text.find(": "); colon != std::string_view::npos &&
                                       text.substr(0, colon).find(' ') == std::string_view::npos) {
        text.remove_prefix(colon + 2);
    }
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
    return text.empty() ? std::string("invalid TOML") : std::string(text);
}

// The text of a number as written, from the value's place in its line.
std::string_view literal_of(const toml::source_location& loc) {
    const std::string& line = loc.line_str();
    if (loc.column() == 0 || loc.column() - 1 >= line.size()) return {};
    return std::string_view(line).substr(loc.column() - 1, loc.region());
}

std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != '_') out.push_back(c);
    }
    return out;
}

// The library clamps integers beyond 64 bits to the limit; TOML refuses them.
Result<std::int64_t> exact_integer(const Document& v, const toml::source_location& loc) {
    auto lit = without_underscores(literal_of(loc));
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
        return fail(fmt::format("integer is out of range for a 64-bit integer{}", at(loc.line(), loc.column())));
    }
    if (ec != std::errc() || end != digits.data() + digits.size()) return v.as_integer();
    return out;
}

// The library turns a float too large for 64 bits into the largest finite value; read the
// literal again so that it rounds as any float does (to infinity).
double exact_float(const Document& v, const toml::source_location& loc) {
    auto lit = without_underscores(literal_of(loc));
    if (lit.empty() || lit.find("inf") != std::string::npos || lit.find("nan") != std::string::npos) {
        return v.as_floating();
    }
    static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    double out = ::strtod_l(lit.c_str(), &end, c_locale);
    if (end != lit.c_str() + lit.size()) return v.as_floating();
    return out;
}

Result<TomlValue> convert(const Document& v) {
    TomlValue out;
    const auto loc = v.location();
    out.line = loc.line();
    out.column = loc.column();
    switch (v.type()) {
        case toml::value_t::table:
            out.type = TomlValue::Type::Table;
            for (const auto& [key, child] : v.as_table()) {
                auto c = convert(child);
                if (!c) return fail(c.error());
                out.entries.emplace_back(key, std::move(*c));
            }
            break;
        case toml::value_t::array:
            out.type = TomlValue::Type::Array;
            for (const auto& child : v.as_array()) {
                auto c = convert(child);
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
            auto i = exact_integer(v, loc);
            if (!i) return fail(i.error());
            out.integer = *i;
            break;
        }
        case toml::value_t::floating:
            out.type = TomlValue::Type::Float;
            out.number = exact_float(v, loc);
            break;
        case toml::value_t::boolean:
            out.type = TomlValue::Type::Boolean;
            out.boolean = v.as_boolean();
            break;
        case toml::value_t::offset_datetime:
        case toml::value_t::local_datetime:
        case toml::value_t::local_date:
        case toml::value_t::local_time:
            out.type = TomlValue::Type::DateTime;
            break;
        case toml::value_t::empty:
            return fail("empty value" + at(out.line, out.column));
    }
    return out;
}

}  // namespace

Result<TomlValue> parse_toml(std::string_view text) {
    if (!utf8::is_valid(text)) return fail("stream did not contain valid UTF-8: " + utf8::describe_error(text));
    try {
        std::istringstream in{std::string(text)};
        auto doc = toml::parse<toml::discard_comments, tsl::ordered_map, std::vector>(in, "config.toml");
        auto root = convert(doc);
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
