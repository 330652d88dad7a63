#include "config/config_toml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/utf8.h"
#include "config/toml_value.h"

namespace tarvenix::config {
namespace {

using Type = TomlValue::Type;

constexpr std::string_view kHeartbeatRecord = "struct HeartbeatConfig";
constexpr std::string_view kHeartbeatArray = "struct HeartbeatConfig with 7 elements";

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

Error wrong_type(std::string_view path, const TomlValue& v, std::string_view expected, bool with_value = true) {
    return read_error(path, fmt::format("invalid type: {}, expected {}", found(v, with_value), expected), v);
}

Result<std::string> read_text(const TomlValue& v, const std::string& path) {
    // A text setting may be a key or a password typed without quotes: name only the kind.
    if (v.type != Type::String) return fail(wrong_type(path, v, "a string", false));
    return v.text;
}

Result<bool> read_flag(const TomlValue& v, const std::string& path) {
    if (v.type != Type::Boolean) return fail(wrong_type(path, v, "a boolean"));
    return v.boolean;
}

template <typename T>
Result<T> read_unsigned(const TomlValue& v, const std::string& path, std::string_view kind) {
    if (v.type != Type::Integer) return fail(wrong_type(path, v, kind));
    if (v.integer < 0 || static_cast<std::uint64_t>(v.integer) > std::numeric_limits<T>::max()) {
        return fail(read_error(path, fmt::format("invalid value: integer `{}`, expected {}", v.integer, kind), v));
    }
    return static_cast<T>(v.integer);
}

Result<double> read_amount(const TomlValue& v, const std::string& path) {
    if (v.type == Type::Float) return v.number;
    if (v.type == Type::Integer) return static_cast<double>(v.integer);
    return fail(wrong_type(path, v, "f64"));
}

template <typename Field, typename T>
Status assign(Field& field, Result<T> value) {
    if (!value) return fail(value.error());
    field = std::move(*value);
    return {};
}

template <size_t N>
std::optional<size_t> index_of(const std::array<std::string_view, N>& keys, std::string_view key) {
    auto it = std::ranges::find(keys, key);
    if (it == keys.end()) return std::nullopt;
    return static_cast<size_t>(it - keys.begin());
}

Status read_heartbeat_field(HeartbeatConfig& h, size_t index, const TomlValue& v, const std::string& path) {
    switch (index) {
        case 0: return assign(h.enabled, read_flag(v, path));
        case 1: return assign(h.interval, read_text(v, path));
        case 2: return assign(h.active_hours_start, read_text(v, path));
        case 3: return assign(h.active_hours_end, read_text(v, path));
        case 4: return assign(h.timezone, read_text(v, path));
        case 5: return assign(h.weekends, read_flag(v, path));
        case 6: return assign(h.jitter_seconds, read_unsigned<std::uint64_t>(v, path, "u64"));
    }
    return {};
}

// A table by keys (every key required), an array by position; a date or time reads as a
// table that lacks every key.
Result<HeartbeatConfig> read_heartbeat(const TomlValue& v, const std::string& path) {
    HeartbeatConfig h;
    if (v.type == Type::Array) {
        for (size_t i = 0; i < kHeartbeatKeys.size(); ++i) {
            if (i >= v.elements.size()) {
                return fail(read_error(path, fmt::format("invalid length {}, expected {}", i, kHeartbeatArray), v));
            }
            if (auto s = read_heartbeat_field(h, i, v.elements[i], fmt::format("{}[{}]", path, i)); !s) {
                return fail(s.error());
            }
        }
        return h;  // elements past the seventh are not read
    }
    if (v.type != Type::Table && v.type != Type::DateTime) return fail(wrong_type(path, v, kHeartbeatRecord));

    std::array<bool, kHeartbeatKeys.size()> seen{};
    for (const auto& [key, value] : v.entries) {
        auto index = index_of(kHeartbeatKeys, key);
        if (!index) continue;
        if (seen[*index]) return fail(read_error(path, fmt::format("duplicate field `{}`", key), value));
        seen[*index] = true;
        if (auto s = read_heartbeat_field(h, *index, value, path + "." + key); !s) return fail(s.error());
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i]) return fail(read_error(path, fmt::format("missing field `{}`", kHeartbeatKeys[i]), v));
    }
    return h;
}

Status read_config_field(Config& c, size_t index, const TomlValue& v) {
    const std::string path(kConfigKeys[index]);
    switch (index) {
        case 0: return assign(c.llm_provider, read_text(v, path));
        case 1: return assign(c.llm_api_key, read_text(v, path));
        case 2: return assign(c.llm_model, read_text(v, path));
        case 3: return assign(c.llm_base_url, read_text(v, path));
        case 4: return assign(c.llm_reasoning_effort, read_text(v, path));
        case 5: return assign(c.streaming, read_flag(v, path));
        case 6: return assign(c.search_provider, read_text(v, path));
        case 7: return assign(c.search_api_key, read_text(v, path));
        case 8: return assign(c.assigned_channel, read_text(v, path));
        case 9: return assign(c.gateway_port, read_unsigned<std::uint16_t>(v, path, "u16"));
        case 10: return assign(c.gateway_bind_any, read_flag(v, path));
        case 11: return assign(c.heartbeat, read_heartbeat(v, path));
        case 12: return assign(c.web_password, read_text(v, path));
        case 13: return assign(c.require_approval, read_flag(v, path));
        case 14: return assign(c.update_server_url, read_text(v, path));
        case 15: return assign(c.cost_per_million_tokens, read_amount(v, path));
        case 16: return assign(c.daily_limit_usd, read_amount(v, path));
        case 17: return assign(c.monthly_limit_usd, read_amount(v, path));
        case 18: return assign(c.track_per_agent, read_flag(v, path));
        case 19: return assign(c.warn_at_percent, read_unsigned<std::uint8_t>(v, path, "u8"));
        case 20: return assign(c.blocked_commands, read_text(v, path));
    }
    return {};
}

constexpr std::array<size_t, 5> kRequired = {0, 1, 2, 6, 7};

Result<Config> read_config(const TomlValue& root) {
    Config c;
    std::array<bool, kConfigKeys.size()> seen{};
    for (const auto& [key, value] : root.entries) {
        auto index = index_of(kConfigKeys, key);
        if (!index) continue;  // unlisted keys are skipped with whatever they hold
        if (seen[*index]) return fail(read_error("", fmt::format("duplicate field `{}`", key), value));
        seen[*index] = true;
        if (auto s = read_config_field(c, *index, value); !s) return fail(s.error());
    }
    for (size_t i : kRequired) {
        if (!seen[i]) return fail(read_error("", fmt::format("missing field `{}`", kConfigKeys[i]), root));
    }
    if (!seen[9]) c.gateway_port = kDefaultGatewayPort;
    if (!seen[10]) c.gateway_bind_any = true;
    if (!seen[11]) c.heartbeat = HeartbeatConfig::default_config();
    if (!seen[13]) c.require_approval = true;
    return c;
}

// --- writing ---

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

class Writer {
public:
    void text(std::string_view key, const std::string& value) {
        if (!status_) return;
        auto s = toml_string(key, value);
        if (!s) {
            status_ = fail(s.error());
            return;
        }
        line(key, *s);
    }
    void text(std::string_view key, const std::optional<std::string>& value) {
        if (value) text(key, *value);
    }
    void flag(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
    void flag(std::string_view key, std::optional<bool> value) {
        if (value) flag(key, *value);
    }
    template <typename T>
    void integer(std::string_view key, std::optional<T> value) {
        if (value) line(key, fmt::format("{}", static_cast<std::uint64_t>(*value)));
    }
    void amount(std::string_view key, std::optional<double> value) {
        if (value) line(key, format_toml_float(*value));
    }
    void raw(std::string_view s) { out_ += s; }
    void line(std::string_view key, std::string_view value) {
        out_ += key;
        out_ += " = ";
        out_ += value;
        out_ += '\n';
    }
    void error(Error e) {
        if (status_) status_ = fail(std::move(e));
    }

    Result<std::string> finish() {
        if (!status_) return fail(status_.error());
        return std::move(out_);
    }

private:
    std::string out_;
    Status status_;
};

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
    Writer w;
    w.text("llm_provider", c.llm_provider);
    w.text("llm_api_key", c.llm_api_key);
    w.text("llm_model", c.llm_model);
    w.text("llm_base_url", c.llm_base_url);
    w.text("llm_reasoning_effort", c.llm_reasoning_effort);
    w.flag("streaming", c.streaming);
    w.text("search_provider", c.search_provider);
    w.text("search_api_key", c.search_api_key);
    w.text("assigned_channel", c.assigned_channel);
    w.integer("gateway_port", c.gateway_port);
    w.flag("gateway_bind_any", c.gateway_bind_any);
    w.text("web_password", c.web_password);
    w.flag("require_approval", c.require_approval);
    w.text("update_server_url", c.update_server_url);
    w.amount("cost_per_million_tokens", c.cost_per_million_tokens);
    w.amount("daily_limit_usd", c.daily_limit_usd);
    w.amount("monthly_limit_usd", c.monthly_limit_usd);
    w.flag("track_per_agent", c.track_per_agent);
    w.integer("warn_at_percent", c.warn_at_percent);
    w.text("blocked_commands", c.blocked_commands);

    const auto& h = c.heartbeat;
    w.raw("\n[heartbeat]\n");
    w.flag("enabled", h.enabled);
    w.text("interval", h.interval);
    w.text("active_hours_start", h.active_hours_start);
    w.text("active_hours_end", h.active_hours_end);
    w.text("timezone", h.timezone);
    w.flag("weekends", h.weekends);
    if (h.jitter_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        w.error(Error(fmt::format("heartbeat.jitter_seconds: unsigned 64-bit value {} is out of range for a TOML integer",
                                  h.jitter_seconds)));
    } else {
        w.integer("jitter_seconds", std::optional<std::uint64_t>(h.jitter_seconds));
    }
    return w.finish();
}

Result<Config> Config::deserialize_toml(std::string_view text) {
    auto root = parse_toml(text);
    if (!root) return fail(root.error());
    return read_config(*root);
}

}  // namespace tarvenix::config
