// The one LlmProvider. It keeps no provider settings of its own: every call reads the shared
// Config afresh (and the plain and streamed completions also the stored provider records and
// the provider's key), so a changed setting applies to the next call. The read lock is held
// only to copy the settings, never across the database, the vault or a network wait.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/shared_config.h"
#include "models/llm_provider.h"
#include "models/resolved_provider.h"
#include "net/http_client.h"

namespace tarvenix::models {

// A provider that never answers is given up after these (streams: after kStreamIdleTimeout
// without a byte).
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::minutes kRequestTimeout{10};

class UniversalProvider final : public LlmProvider {
public:
    // Keeps `config` and makes its own HTTP client; does no input or output.
    explicit UniversalProvider(config::SharedConfigPtr config);

    LlmResult<std::string> complete(std::string_view prompt) override;
    LlmResult<nlohmann::json> complete_json(std::string_view prompt) override;
    LlmResult<std::vector<float>> embed(std::string_view text) override;
    LlmResult<void> complete_stream(std::string_view prompt, Sender<std::string> pieces) override;

private:
    config::SharedConfigPtr config_;
    net::HttpClient client_;  // shared by all calls; pools its connections
};

// The stored record named by llm_provider, else the default record, else the Config; with a
// record, the key comes from the credential store. Failed reads degrade silently to the next
// choice or to the empty key. Holds the Config's read lock only to copy the provider
// settings; the database and the vault are read after it is released.
ResolvedProvider resolve_provider(const config::SharedConfig& config);

// The Config's provider settings alone.
ResolvedProvider resolve_from_config(const config::Config& config);

}  // namespace tarvenix::models
