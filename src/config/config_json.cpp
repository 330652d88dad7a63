/*
 * Lists the members of both configuration records once, as descriptors pairing a key with a member
 * pointer. The JSON calls at the end work from these lists, and so do the TOML reader and writer,
 * which take their fields from the same record shapes. A change to a key, its position or its
 * absent value therefore changes both formats.
 */
#include "config/config_json.h"

namespace tarvenix::config {

// All are required whenever the heartbeat object is present.
json::Fields<HeartbeatConfig> json_fields(json::Tag<HeartbeatConfig>) {
    using H = HeartbeatConfig;
    // Order matters beyond looks: a TOML array is read by position, so swapping the two
    // active_hours texts would exchange them without a type error.
    return {"HeartbeatConfig",
            {
                json::field("enabled", &H::enabled),
                json::field("interval", &H::interval),
                json::field("active_hours_start", &H::active_hours_start),
                json::field("active_hours_end", &H::active_hours_end),
                json::field("timezone", &H::timezone),
                json::field("weekends", &H::weekends),
                json::field("jitter_seconds", &H::jitter_seconds),
            }};
}

// Optional keys read null as not set; only the four named here take a value when absent.
// The amounts write the sign of a positive exponent too (1e+16), unlike the other API JSON.
json::Fields<Config> json_fields(json::Tag<Config>) {
    using C = Config;
    // A member of a new type also needs an entry in codec_for, which otherwise throws
    // std::logic_error. A TOML file without gateway_port reads as 1627, and saving that record
    // writes the line out.
    return {"Config",
            {
                json::field("llm_provider", &C::llm_provider),
                json::field("llm_api_key", &C::llm_api_key),
                json::field("llm_model", &C::llm_model),
                json::field("llm_base_url", &C::llm_base_url),
                json::field("llm_reasoning_effort", &C::llm_reasoning_effort),
                json::field("streaming", &C::streaming),
                json::field("search_provider", &C::search_provider),
                json::field("search_api_key", &C::search_api_key),
                json::field("assigned_channel", &C::assigned_channel),
                json::field("gateway_port", &C::gateway_port).if_absent(kDefaultGatewayPort),
                json::field("gateway_bind_any", &C::gateway_bind_any).if_absent(true),
                json::field("heartbeat", &C::heartbeat).if_absent(HeartbeatConfig::default_config()),
                json::field("web_password", &C::web_password),
                json::field("require_approval", &C::require_approval).if_absent(true),
                json::field("update_server_url", &C::update_server_url),
                json::field("cost_per_million_tokens", &C::cost_per_million_tokens).with_exponent_sign(),
                json::field("daily_limit_usd", &C::daily_limit_usd).with_exponent_sign(),
                json::field("monthly_limit_usd", &C::monthly_limit_usd).with_exponent_sign(),
                json::field("track_per_agent", &C::track_per_agent),
                json::field("warn_at_percent", &C::warn_at_percent),
                json::field("blocked_commands", &C::blocked_commands),
            }};
}

// Secret settings come out as the record holds them, plain text included.
std::string Config::serialize_json() const { return json::write(*this); }

// Builds a fresh record and merges nothing: a key left out does not keep an earlier value.
Result<Config> Config::deserialize(std::string_view json_text) { return json::read<Config>(json_text); }

}  // namespace tarvenix::config
