// The configuration record, one for the whole program and one per agent that has its own
// settings, and the files that hold it: <home>/config.toml and persona/<agent>/config.toml.
// Plain values, copied freely; in memory the secret settings hold their plain text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvenix::config {

// When and how the heartbeat wakes an agent (interpreted by the heartbeat scheduler).
struct HeartbeatConfig {
    bool enabled = false;
    std::string interval;            // "30m", "1h"
    std::string active_hours_start;  // "HH:MM"
    std::string active_hours_end;    // "HH:MM"
    std::string timezone;            // "local" or UTC
    bool weekends = false;
    std::uint64_t jitter_seconds = 0;

    static HeartbeatConfig default_config();
    bool operator==(const HeartbeatConfig&) const = default;
};

// Fields in their fixed order, which is also the key order of the TOML and JSON forms.
// An optional that holds no value is "absent"; see the readers for what an absent key yields.
struct Config {
    std::string llm_provider;
    std::string llm_api_key;  // secret
    std::string llm_model;
    std::optional<std::string> llm_base_url;          // absent or empty: the provider's default
    std::optional<std::string> llm_reasoning_effort;  // "low", "medium", "high"
    std::optional<bool> streaming;                    // absent counts as on
    std::string search_provider;
    std::string search_api_key;                   // secret
    std::optional<std::string> assigned_channel;  // in an agent's file: its chat channel id
    std::optional<std::uint16_t> gateway_port;    // absent counts as 1627
    std::optional<bool> gateway_bind_any;         // absent counts as true
    HeartbeatConfig heartbeat;
    std::optional<std::string> web_password;  // secret
    std::optional<bool> require_approval;     // absent counts as true
    std::optional<std::string> update_server_url;
    std::optional<double> cost_per_million_tokens;
    std::optional<double> daily_limit_usd;
    std::optional<double> monthly_limit_usd;
    std::optional<bool> track_per_agent;
    std::optional<std::uint8_t> warn_at_percent;
    std::optional<std::string> blocked_commands;  // comma-separated keywords

    static Config default_config();

    // The record in a configuration file's text, secret settings as they stand in the text.
    // Errors name the key path and, where known, the line and column.
    static Result<Config> deserialize_toml(std::string_view text);

    // The JSON form of the HTTP API (config_json.cpp): every key in field order, no white space.
    std::string serialize_json() const;
    // A JSON object or array of the values; errors read "path: message at line L column C".
    static Result<Config> deserialize(std::string_view json_text);

    bool operator==(const Config&) const = default;
};

inline constexpr std::uint16_t kDefaultGatewayPort = 1627;

// The global configuration. A missing file is created from the defaults and the
// TARVENIX_* variables; a file that exists but cannot be read, parsed or deciphered is logged
// (and, the first time in the process, shown on standard error) and left untouched, and the
// seeded defaults are returned. Never fails.
Config load_config();

// The same, except that a file which exists but cannot be read, parsed or deciphered is an
// error prefixed with the file's path, and nothing is written.
Result<Config> load_config_strict();

// Why the configuration file `file` cannot be used: the read, parse or vault error, without
// the file's name; success when it can. Writes nothing, logs nothing.
Status check_config_file(const std::filesystem::path& file);

// The agent's own file when it can be read, parsed and deciphered; otherwise load_config().
Config load_agent_config(std::string_view agent);
// The same, except that an own file which exists but cannot be read, parsed or deciphered is
// an error naming the file below the home folder ("persona/Beta/config.toml"), instead of a
// silent fall-back to the global configuration.
Result<Config> load_agent_config_strict(std::string_view agent);

// Write the whole file atomically (folder 0700, file 0600), secret settings enciphered.
// Errors carry the failing step's own message.
Status save_config(const Config& config);
Status save_agent_config(std::string_view agent, const Config& config);
// The same into `file`: a new agent's folder is filled under a temporary name.
Status save_config_file(const std::filesystem::path& file, const Config& config);

}  // namespace tarvenix::config
