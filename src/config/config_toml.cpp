#include "config/config_toml.h"

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.h"
#include "config/config_json.h"
#include "config/toml_value.h"

namespace tarvenix::config {
namespace {

using Type = TomlValue::Type;
using json::detail::FieldBase;
using json::detail::RecordShape;

// An error of the record's own rules: "<path>: <message> at line L column C". A table-level
// error of the root has neither path nor position.
Error read_error(std::string_view path, std::string_view message, const TomlValue& where) {
    std::string text;
    if (!path.empty()) text = fmt::format("{}: ", path);
    text += message;
    if (where.line != 0) text += fmt::format(" at line {} column {}", where.line, where.column);
    return Error(std::move(text));
}

// The kind of a value found where another was expected. Strings are not quoted: the
// message goes to the log, and the text could be anything the operator typed.
std::string found(const TomlValue& v, bool with_value = true) {
    if (!with_value) {
        switch (v.type) {
            case Type::Integer: return "integer";
            case Type::Float: return "floating point";
            case Type::Boolean: return "boolean";
            default: break;
        }
    }
    switch (v.type) {
        case Type::String: return "string";
        case Type::Integer: return fmt::format("integer `{}`", v.integer);
        case Type::Float: return fmt::format("floating point `{}`", format_toml_float(v.number));
        case Type::Boolean: return fmt::format("boolean `{}`", v.boolean);
        case Type::Array: return "sequence";
        case Type::Table: return "map";
        case Type::DateTime: return "datetime";
    }
    return "value";
}

// The kinds expected are the ones the JSON form names.
template <typename M>
Error wrong_type(std::string_view path, const TomlValue& v, bool with_value = true) {
    return read_error(
        path, fmt::format("invalid type: {}, expected {}", found(v, with_value), json::Value<M>::expected()), v);
}

std::string child_path(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// --- the members of a record, one overload per type a configuration holds ---

Status read_value(const TomlValue& v, std::string& out, const std::string& path) {
    // A text setting may be a key or a password typed without quotes: name only the kind.
    if (v.type != Type::String) return fail(wrong_type<std::string>(path, v, false));
    out = v.text;
    return {};
}

Status read_value(const TomlValue& v, bool& out, const std::string& path) {
    if (v.type != Type::Boolean) return fail(wrong_type<bool>(path, v));
    out = v.boolean;
    return {};
}

template <std::unsigned_integral I>
requires(!std::same_as<I, bool>) Status read_value(const TomlValue& v, I& out, const std::string& path) {
    if (v.type != Type::Integer) return fail(wrong_type<I>(path, v));
    if (v.integer < 0 || static_cast<std::uint64_t>(v.integer) > std::numeric_limits<I>::max()) {
        return fail(read_error(
            path, fmt::format("invalid value: integer `{}`, expected {}", v.integer, json::Value<I>::expected()), v));
    }
    out = static_cast<I>(v.integer);
    return {};
}

Status read_value(const TomlValue& v, double& out, const std::string& path) {
    if (v.type == Type::Float) {
        out = v.number;
    } else if (v.type == Type::Integer) {
        out = static_cast<double>(v.integer);
    } else {
        return fail(wrong_type<double>(path, v));
    }
    return {};
}

template <json::Record R>
Status read_value(const TomlValue& v, R& out, const std::string& path);

template <typename U>
Status read_value(const TomlValue& v, std::optional<U>& out, const std::string& path) {
    return read_value(v, out.emplace(), path);
}

Result<std::string> toml_string(std::string_view key, std::string_view s) {
    if (!utf8::is_valid(s)) return fail(fmt::format("{}: text is not valid UTF-8: {}", key, utf8::describe_error(s)));
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

// The value's TOML text appended to `out`. A text's error names its key alone, a number's
// its whole path.
Status write_value(std::string& out, const std::string& v, std::string_view key, const std::string&) {
    auto s = toml_string(key, v);
    if (!s) return fail(s.error());
    out += *s;
    return {};
}

Status write_value(std::string& out, bool v, std::string_view, const std::string&) {
    out += v ? "true" : "false";
    return {};
}

template <std::unsigned_integral I>
requires(!std::same_as<I, bool>) Status write_value(std::string& out, I v, std::string_view, const std::string& path) {
    if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(fmt::format("{}: unsigned 64-bit value {} is out of range for a TOML integer", path,
                                static_cast<std::uint64_t>(v)));
    }
    out += fmt::format("{}", static_cast<std::uint64_t>(v));
    return {};
}

Status write_value(std::string& out, double v, std::string_view, const std::string&) {
    out += format_toml_float(v);
    return {};
}

// "key = value", nothing for an absent optional.
template <typename M>
Status write_line(std::string& out, const M& v, std::string_view key, const std::string& path) {
    if constexpr (json::detail::is_optional<M>) {
        return v ? write_line(out, *v, key, path) : Status{};
    } else {
        out += key;
        out += " = ";
        if (auto s = write_value(out, v, key, path); !s) return s;
        out += '\n';
        return {};
    }
}

template <json::Record R>
Status write_section(std::string& out, const R& v, const std::string& path);

// How one member is read and written, found once for each field by the member's type.
struct Codec {
    Status (*read)(const TomlValue& v, void* member, const std::string& path);
    Status (*write)(std::string& out, const void* member, std::string_view key, const std::string& path);
    bool section;  // a nested record: "[path]" and its own lines, after the keys of its parent
};

template <typename M>
Codec codec_of() {
    Codec c;
    c.read = [](const TomlValue& v, void* member, const std::string& path) {
        return read_value(v, *static_cast<M*>(member), path);
    };
    c.write = [](std::string& out, const void* member, std::string_view key, const std::string& path) {
        const M& v = *static_cast<const M*>(member);
        if constexpr (json::Record<M>) {
            return write_section(out, v, path);
        } else {
            return write_line(out, v, key, path);
        }
    };
    c.section = json::Record<M>;
    return c;
}

template <typename... M>
Codec codec_among(const FieldBase& f) {
    std::optional<Codec> codec;
    ((f.type() == typeid(M) && (codec = codec_of<M>(), true)) || ...);
    if (!codec) throw std::logic_error(fmt::format("field `{}` has a type without a TOML form", f.key()));
    return *codec;
}

Codec codec_for(const FieldBase& f) {
    using std::optional;
    return codec_among<std::string, optional<std::string>, bool, optional<bool>, std::uint8_t, optional<std::uint8_t>,
                       std::uint16_t, optional<std::uint16_t>, std::uint64_t, optional<std::uint64_t>, double,
                       optional<double>, HeartbeatConfig>(f);
}

// The codecs of a record's fields, in field order.
template <json::Record R>
const std::vector<Codec>& codecs_of() {
    static const std::vector<Codec> list = [] {
        std::vector<Codec> out;
        for (const auto& f : json::shape_of<R>().fields) out.push_back(codec_for(*f));
        return out;
    }();
    return list;
}

// A table by keys (unlisted keys skipped, absent keys as the descriptors say), an array by
// position; a date or time reads as a table that lacks every key.
template <json::Record R>
Status read_value(const TomlValue& v, R& out, const std::string& path) {
    const RecordShape& shape = json::shape_of<R>();
    const std::vector<Codec>& codecs = codecs_of<R>();
    if (v.type == Type::Array) {
        for (size_t i = 0; i < shape.fields.size(); ++i) {
            if (i >= v.elements.size()) {
                return fail(read_error(path, fmt::format("invalid length {}, expected {}", i, shape.array_text), v));
            }
            const FieldBase& f = *shape.fields[i];
            if (auto s = codecs[i].read(v.elements[i], f.member(&out), fmt::format("{}[{}]", path, i)); !s) return s;
        }
        return {};  // elements past the last field are not read
    }
    if (v.type != Type::Table && v.type != Type::DateTime) return fail(wrong_type<R>(path, v));

    std::uint64_t seen = 0;  // a record has at most 64 fields
    for (const auto& [key, value] : v.entries) {
        size_t i;
        const FieldBase* f = shape.find(key, i);
        if (!f) continue;
        if (seen >> i & 1) return fail(read_error(path, fmt::format("duplicate field `{}`", key), value));
        seen |= std::uint64_t{1} << i;
        if (auto s = codecs[i].read(value, f->member(&out), child_path(path, key)); !s) return s;
    }
    for (size_t i = 0; i < shape.fields.size(); ++i) {
        if (seen >> i & 1) continue;
        const FieldBase& f = *shape.fields[i];
        if (f.required()) return fail(read_error(path, fmt::format("missing field `{}`", f.key()), v));
        f.set_absent(&out);
    }
    return {};
}

// The record's own keys in field order, then each nested record as a section of its own.
template <json::Record R>
Status write_keys(std::string& out, const R& v, const std::string& path) {
    const RecordShape& shape = json::shape_of<R>();
    const std::vector<Codec>& codecs = codecs_of<R>();
    for (bool sections : {false, true}) {
        for (size_t i = 0; i < shape.fields.size(); ++i) {
            if (codecs[i].section != sections) continue;
            const FieldBase& f = *shape.fields[i];
            if (auto s = codecs[i].write(out, f.member(&v), f.key(), child_path(path, f.key())); !s) return s;
        }
    }
    return {};
}

template <json::Record R>
Status write_section(std::string& out, const R& v, const std::string& path) {
    out += fmt::format("\n[{}]\n", path);
    return write_keys(out, v, path);
}

}  // namespace

std::string format_toml_float(double value) {
    if (std::isnan(value)) return "nan";
    std::string out = std::signbit(value) ? "-" : "";
    value = std::fabs(value);
    if (std::isinf(value)) return out + "inf";
    if (value == 0) return out + "0.0";

    // Shortest digits that read back to the same value, then laid out without an exponent.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    auto exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const int n = static_cast<int>(digits.size());

    if (exponent >= n - 1) {
        out += digits;
        out.append(static_cast<size_t>(exponent - (n - 1)), '0');
        out += ".0";
    } else if (exponent >= 0) {
        out += digits.substr(0, static_cast<size_t>(exponent + 1));
        out += '.';
        out += digits.substr(static_cast<size_t>(exponent + 1));
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

Result<std::string> format_toml(const Config& c) {
    std::string out;
    if (auto s = write_keys(out, c, ""); !s) return fail(s.error());
    return out;
}

Result<Config> Config::deserialize_toml(std::string_view text) {
    auto root = parse_toml(text);
    if (!root) return fail(root.error());
    Config c;
    if (auto s = read_value(*root, c, ""); !s) return fail(s.error());
    return c;
}

}  // namespace tarvenix::config
