#include "config/config.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/file_cache.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/config_toml.h"
#include "config/paths.h"
#include "crypto/vault.h"
#include "platform/env.h"

namespace tarvenix::config {
namespace {

// Introduces a secret setting stored enciphered; what follows is the vault's hex text.
constexpr std::string_view kSecretMarker = "vault:v1:";

// The secret settings of a record with their key names, which are also their vault contexts.
std::vector<std::pair<std::string_view, std::string*>> secrets_of(Config& c) {
    std::vector<std::pair<std::string_view, std::string*>> out = {{"llm_api_key", &c.llm_api_key},
                                                                  {"search_api_key", &c.search_api_key}};
    if (c.web_password) out.emplace_back("web_password", &*c.web_password);
    return out;
}

Status encipher_secrets(Config& c) {
    for (auto [key, value] : secrets_of(c)) {
        if (value->empty()) continue;
        auto stored = crypto::encrypt_secret(master_key_path(), *value, key);
        if (!stored) return fail(stored.error());
        *value = std::string(kSecretMarker) + *stored;
    }
    return {};
}

// A value without the marker is a plain value written by hand; it is kept as it is.
Status decipher_secrets(Config& c) {
    for (auto [key, value] : secrets_of(c)) {
        if (!value->starts_with(kSecretMarker)) continue;
        auto plain =
            crypto::decrypt_secret(master_key_path(), std::string_view(*value).substr(kSecretMarker.size()), key);
        if (!plain) return fail(plain.error().prefixed(fmt::format("{}: ", key)));
        *value = std::move(*plain);
    }
    return {};
}

// Every chat message, command and heartbeat tick loads a configuration. What is kept is the
// file's reading with its secrets still enciphered; they are deciphered at every load.
Result<Config> read_config_file(const std::filesystem::path& file, const fs::FileStamp& stamp) {
    static fs::FileCache<Result<Config>> parsed;
    auto read = parsed.get(file, stamp, [](std::string_view text) { return Config::deserialize_toml(text); });
    if (!read) return fail(read.error());
    Result<Config> config = std::move(*read);
    if (!config) return config;
    if (auto s = decipher_secrets(*config); !s) return fail(s.error());
    return config;
}

Result<Config> read_config_file(const std::filesystem::path& file) {
    return read_config_file(file, fs::FileStamp::of(file));
}

// On standard error whatever the log level, once per process for each `once`: the default
// level shows errors only, and the program would otherwise run on the defaults, or leave its
// configuration unsaved, without a word. The messages name the fault and its place, never
// the file's text.
void report_once(std::once_flag& once, const std::string& message) {
    std::call_once(once, [&] {
        std::string line = "Warning: " + message + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });
}

// Every save of a file with a secret setting needs the vault's key: while its file cannot be
// used, no configuration can be saved (the seeding of load_config included).
void report_key_failure(const std::filesystem::path& file, const Error& cause) {
    auto message = fmt::format(
        "Cannot save configuration file {}: {}. Its secret settings are enciphered with the key in {}: mend that "
        "file (32 lower-case hex digits) or move it aside for a new key, which leaves secrets stored under the old "
        "one unreadable.",
        file.string(), cause.message(), master_key_path().string());
    log::get("tarvenix::config")->warn("{}", message);
    static std::once_flag once;
    report_once(once, message);
}

Status save_to(const std::filesystem::path& file, const Config& config) {
    if (auto s = fs::create_dirs(file.parent_path(), 0700); !s) return s;
    // Refuse what cannot be written before the vault is touched.
    if (auto plain = format_toml(config); !plain) return fail(plain.error());
    Config stored = config;
    if (auto s = encipher_secrets(stored); !s) {
        report_key_failure(file, s.error());
        return s;
    }
    auto text = format_toml(stored);
    if (!text) return fail(text.error());
    // Written beside the file a link leads to: replacing the link would leave the operator's
    // file with the old text.
    auto target = fs::link_target(file);
    if (!target) return fail(target.error());
    return fs::write_file_atomic(*target, *text, 0600);
}

bool is_missing(const std::filesystem::path& file) {
    std::error_code ec;
    // A dangling link counts as present: writing would replace the operator's link.
    return std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found;
}

// The same for a file whose stamp was just taken: a file found there is no question, and only
// where none was found is the name itself looked at.
bool is_missing(const std::filesystem::path& file, const fs::FileStamp& stamp) {
    return !stamp.exists && stamp.error == 0 && is_missing(file);
}

std::optional<std::string> seed(std::string_view variable) {
    auto value = platform::env::get(variable);
    if (value && utf8::is_valid(*value)) return value;
    return std::nullopt;
}

Config seeded_defaults() {
    Config c = Config::default_config();
    if (auto v = seed("TARVENIX_LLM_PROVIDER")) c.llm_provider = std::move(*v);
    if (auto v = seed("TARVENIX_LLM_API_KEY")) c.llm_api_key = std::move(*v);
    if (auto v = seed("TARVENIX_LLM_MODEL")) c.llm_model = std::move(*v);
    if (auto v = seed("TARVENIX_LLM_BASE_URL")) c.llm_base_url = std::move(*v);
    if (auto v = seed("TARVENIX_LLM_REASONING_EFFORT")) c.llm_reasoning_effort = std::move(*v);
    if (auto v = seed("TARVENIX_SEARCH_PROVIDER")) c.search_provider = std::move(*v);
    if (auto v = seed("TARVENIX_SEARCH_API_KEY")) c.search_api_key = std::move(*v);
    return c;
}

}  // namespace

HeartbeatConfig HeartbeatConfig::default_config() {
    return HeartbeatConfig{
        .enabled = false,
        .interval = "30m",
        .active_hours_start = "08:00",
        .active_hours_end = "22:00",
        .timezone = "local",
        .weekends = true,
        .jitter_seconds = 30,
    };
}

Config Config::default_config() {
    Config c;
    c.llm_provider = "ollama";
    c.llm_model = "gemma4";
    c.streaming = true;
    c.search_provider = "duckduckgo";
    c.gateway_port = kDefaultGatewayPort;
    c.gateway_bind_any = true;
    c.heartbeat = HeartbeatConfig::default_config();
    c.require_approval = true;
    c.cost_per_million_tokens = 0.01;
    c.daily_limit_usd = 10.0;
    c.monthly_limit_usd = 100.0;
    c.track_per_agent = true;
    c.warn_at_percent = 80;
    c.blocked_commands = "shutdown,restart,reboot,halt,poweroff,rm -rf /,mkfs,format,diskpart";
    return c;
}

Config load_config() {
    auto file = config_path();
    auto stamp = fs::FileStamp::of(file);
    if (is_missing(file, stamp)) {
        Config c = seeded_defaults();
        (void)save_to(file, c);  // a failed write is tried again at the next load
        return c;
    }
    auto config = read_config_file(file, stamp);
    if (config) return std::move(*config);
    // The operator's file is never replaced here: it may hold settings and secrets that a
    // rewrite from defaults would lose.
    auto message =
        fmt::format("Cannot use configuration file {}: {}. Running with the default settings until it is fixed.",
                    file.string(), config.error().message());
    log::get("tarvenix::config")->warn("{}", message);
    static std::once_flag once;
    report_once(once, message);
    return seeded_defaults();
}

Result<Config> load_config_strict() {
    auto file = config_path();
    auto stamp = fs::FileStamp::of(file);
    if (is_missing(file, stamp)) return load_config();
    auto config = read_config_file(file, stamp);
    // Named within the home: the answer of the reload route shows it.
    if (!config)
        return fail(config.error().prefixed(fmt::format("{}: ", file.lexically_relative(home_dir()).string())));
    return config;
}

Status check_config_file(const std::filesystem::path& file) {
    auto config = read_config_file(file);
    if (!config) return fail(config.error());
    return {};
}

Config load_agent_config(std::string_view agent) {
    if (auto config = read_config_file(agent_config_path(agent))) return std::move(*config);
    return load_config();
}

Result<Config> load_agent_config_strict(std::string_view agent) {
    auto file = agent_config_path(agent);
    if (is_missing(file)) return load_config();
    auto config = read_config_file(file);
    // Named below the home folder: the text reaches answers, which never show where it lies.
    if (!config) {
        return fail(config.error().context(
            fmt::format("Cannot use configuration file {}", file.lexically_relative(home_dir()).string())));
    }
    return config;
}

Status save_config(const Config& config) { return save_to(config_path(), config); }

Status save_agent_config(std::string_view agent, const Config& config) {
    return save_to(agent_config_path(agent), config);
}

Status save_config_file(const std::filesystem::path& file, const Config& config) { return save_to(file, config); }

}  // namespace tarvenix::config
