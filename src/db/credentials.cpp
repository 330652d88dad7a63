/*
 * Stores credentials and builds the ones for provider keys and channel tokens. The builders
 * encipher the plain secret under the credential's name and return a record without storing it, so
 * the caller passes it to save_credential. Reading goes the other way: fetch a row by name or id,
 * then give it to reveal, which needs the same master key and the unchanged name.
 */
#include "db/credentials.h"
#include "config/paths.h"

#include <fmt/format.h>

#include "common/clock.h"
#include "common/unicode.h"
#include "crypto/vault.h"
#include "db/database.h"

namespace tarvenix::db {
namespace {

// read_credential takes these by position, 0 to 8, and save_credential binds them as ?1 to ?9, so
// a column added or moved here must change in both.
#define CREDENTIAL_COLUMNS                                                                                 \
    "id, name, value_encrypted, description, permitted_agents, created_by, created_at, last_modified_by, " \
    "last_modified_at"
constexpr std::string_view kEveryAgent = R"(["*"])";
constexpr std::string_view kUser = "User";

Credential read_credential(Row& row) {
    return Credential{
        .id = row.text(0),
        .name = row.text(1),
        .value_encrypted = row.text(2),
        .description = row.text(3),
        .permitted_agents = row.text(4),
        .created_by = row.text(5),
        .created_at = row.int64(6),
        .last_modified_by = row.text(7),
        .last_modified_at = row.int64(8),
    };
}

Result<Credential> enciphered(std::string id, std::string name, std::string description, std::string_view secret) {
    // The name is the encryption context, so this has to run before the name is moved into the
    // record below. An empty secret gives an empty value_encrypted.
    auto value = crypto::encrypt_secret(config::master_key_path(), secret, name);
    if (!value) return fail(value.error());
    auto now = unix_seconds();
    return Credential{
        .id = std::move(id),
        .name = std::move(name),
        .value_encrypted = std::move(*value),
        .description = std::move(description),
        .permitted_agents = std::string(kEveryAgent),
        .created_by = std::string(kUser),
        .created_at = now,
        .last_modified_by = std::string(kUser),
        .last_modified_at = now,
    };
}

}  // namespace

Status save_credential(const Credential& c) {
    return with_database([&](Connection& db) {
        // Nothing of a replaced row survives. Saving a freshly built credential over an old one
        // therefore also resets created_at, and permitted_agents goes back to every agent.
        return db.execute("INSERT OR REPLACE INTO credentials (" CREDENTIAL_COLUMNS
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                          c.id, c.name, c.value_encrypted, c.description, c.permitted_agents, c.created_by,
                          c.created_at, c.last_modified_by, c.last_modified_at);
    });
}

Result<std::vector<Credential>> list_credentials() {
    return with_database(
        [&](Connection& db) { return db.query("SELECT " CREDENTIAL_COLUMNS " FROM credentials", read_credential); });
}

Result<std::optional<Credential>> get_credential_by_name(std::string_view name) {
    return with_database([&](Connection& db) {
        return db.query_one("SELECT " CREDENTIAL_COLUMNS " FROM credentials WHERE name = ?1", read_credential, name);
    });
}

Status delete_credential(std::string_view id) {
    return with_database([&](Connection& db) { return db.execute("DELETE FROM credentials WHERE id = ?1", id); });
}

Result<std::optional<Credential>> find_credential(std::string_view id) {
    auto all = list_credentials();
    if (!all) return fail(all.error());
    for (auto& c : *all) {
        // The list is local to this call, so the match can be moved out instead of copied. The
        // comparison is case-sensitive, so ids should come from provider_key_id or
        // channel_token_id, which lower the case.
        if (c.id == id) return std::move(c);
    }
    return std::nullopt;
}

// Changing a stored credential's name without enciphering its value again makes this fail
// authentication.
Result<std::string> reveal(const Credential& credential) {
    return crypto::decrypt_secret(config::master_key_path(), credential.value_encrypted, credential.name);
}

// "Work" and "WORK" both give "llm_provider_work_key", so spellings that differ only in case share
// one row.
std::string provider_key_id(std::string_view provider_name) {
    return fmt::format("llm_provider_{}_key", unicode::to_lower(provider_name));
}

std::string channel_token_id(std::string_view channel_id) {
    return fmt::format("channel_{}_token", unicode::to_lower(channel_id));
}

Result<Credential> provider_key_credential(std::string_view provider_name, std::string_view key) {
    return enciphered(provider_key_id(provider_name), fmt::format("LLM Provider Key: {}", provider_name),
                      fmt::format("API Key for LLM Provider {}", provider_name), key);
}

Result<Credential> channel_token_credential(std::string_view channel_id, std::string_view channel_name,
                                            std::string_view token) {
    // The row id follows the channel's id, not its display name: after a rename, saving a new
    // token replaces the same row, and until then the old row still deciphers under the name
    // stored with it.
    return enciphered(channel_token_id(channel_id), fmt::format("Channel Token: {}", channel_name),
                      fmt::format("API Token/Access Key for Channel {}", channel_name), token);
}

}  // namespace tarvenix::db
