// The one LlmProvider. It keeps no provider settings of its own: every call reads the shared
// Config afresh (and the plain and streamed completions also the stored provider records and
// the provider's key), so a changed setting applies to the next call. The read lock is held
// only to copy the settings, never across the record store, the vault or a network wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "config/shared_config.h"
#include "models/llm_provider.h"
#include "models/resolved_provider.h"
#include "net/http_client.h"

namespace tarvenix::models {

// A provider that never answers is given up after these (streams: after kStreamIdleTimeout
// without a byte).
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::minutes kRequestTimeout{10};

// A stored provider, as much of it as a call needs.
struct ProviderRecord {
    std::string name;
    std::string driver;
    std::string base_url;
    std::string model;
    int64_t thinking = 0;  // 1 asks for reasoning
};

// The stored provider records and their keys, read as they are at the moment of each call.
// One instance may serve every provider and thread at once.
class ProviderRecords {
public:
    virtual ~ProviderRecords() = default;

    // The record of exactly this name.
    virtual Result<std::optional<ProviderRecord>> named(std::string_view name) const = 0;
    // The record marked default, else the first one; none while nothing is stored.
    virtual Result<std::optional<ProviderRecord>> default_record() const = 0;
    // The plain key of the stored provider `record_name`; none when it has no key.
    virtual Result<std::optional<std::string>> key(std::string_view record_name) const = 0;
    // The record named `name` (none asked for when empty), else the default one; none when
    // neither is there. A read that fails counts as nothing stored.
    virtual std::optional<ProviderRecord> chosen(std::string_view name) const;
};

// The client for model traffic, made at its first use and kept for the life of the process:
// a turn's embedding, plan and answer, and the next turn's, go over the connections kept
// open per provider address (at most a few per handle, closed by libcurl after two idle minutes).
const net::HttpClient& model_client();

class UniversalProvider final : public LlmProvider {
public:
    // Keeps `config` and `records`; does no input or output. Without records every call uses
    // the Config alone. Requests go through `client`, by default the one client of the whole
    // process, whose kept connections every provider and turn reuse.
    explicit UniversalProvider(config::SharedConfigPtr config, std::shared_ptr<const ProviderRecords> records = {},
                               const net::HttpClient& client = model_client());

    LlmResult<std::string> complete(std::string_view prompt) override;
    LlmResult<nlohmann::json> complete_json(std::string_view prompt) override;
    LlmResult<std::vector<float>> embed(std::string_view text) override;
    LlmResult<void> complete_stream(std::string_view prompt, Sender<std::string> pieces) override;

private:
    config::SharedConfigPtr config_;
    std::shared_ptr<const ProviderRecords> records_;  // may be null
    const net::HttpClient& client_;
};

// The stored record named by llm_provider, else the default record, else the Config; with a
// record, the key comes from `records` too. Failed reads degrade silently to the next choice
// or to the empty key; null `records` means the Config alone. Holds the Config's read lock
// only to copy the provider settings; the records are read after it is released.
ResolvedProvider resolve_provider(const config::SharedConfig& config, const ProviderRecords* records);

// The model a chat's answers under `config` ask for, chosen as resolve_provider chooses: what
// the dashboard, the doctor and `config` show. Reads no key.
std::string resolved_model(const config::Config& config, const ProviderRecords* records);

}  // namespace tarvenix::models
