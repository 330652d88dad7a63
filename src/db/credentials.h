// The credential store: named secrets in the credentials table, each value enciphered by
// the vault under the credential's name. Also the naming rules by which provider keys and
// channel tokens are found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvenix::db {

struct Credential {
    std::string id;
    std::string name;             // unique; the context its value is enciphered under
    std::string value_encrypted;  // lower-case hex from the vault, never the plain value
    std::string description;
    std::string permitted_agents;  // JSON text of an array of agent names, "*" for all
    std::string created_by;
    int64_t created_at = 0;
    std::string last_modified_by;
    int64_t last_modified_at = 0;

    bool operator==(const Credential&) const = default;
};

// One INSERT OR REPLACE: a row with the same id, or another row with the same name, is
// replaced.
Status save_credential(const Credential& credential);
Result<std::vector<Credential>> list_credentials();
// Exact, case-sensitive match on the name.
Result<std::optional<Credential>> get_credential_by_name(std::string_view name);
Status delete_credential(std::string_view id);

// The row with exactly this id, picked from list_credentials (there is no lookup by id).
Result<std::optional<Credential>> find_credential(std::string_view id);
// The plain value of a stored credential, deciphered under its own name.
Result<std::string> reveal(const Credential& credential);

// "llm_provider_{}_key" with the provider's name in full Unicode lower case.
std::string provider_key_id(std::string_view provider_name);
// "channel_{}_token" with the channel's id in full Unicode lower case.
std::string channel_token_id(std::string_view channel_id);

// The credential that holds a provider's API key, `key` enciphered, both times now.
Result<Credential> provider_key_credential(std::string_view provider_name, std::string_view key);
// The credential that holds a channel's token, named after its display name.
Result<Credential> channel_token_credential(std::string_view channel_id, std::string_view channel_name,
                                            std::string_view token);

}  // namespace tarvenix::db
