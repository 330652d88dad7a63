/*
 * Checks how credentials are stored, looked up, named and enciphered. Rows built by hand cover
 * storing and lookup; the two naming functions cover encryption, where a secret is enciphered
 * under the credential's name and reveal reads it back. Both the id and the name identify a row,
 * so a save can push out a row that matches on either, and several tests turn on that.
 */
#include "db/credentials.h"
#include "config/paths.h"

#include <gtest/gtest.h>

#include "crypto/vault.h"
#include "db_fixture.h"

namespace tarvenix::db {
namespace {

class CredentialsTest : public testing::DbTest {};

// Creator and last modifier differ, as do the two times, so columns swapped on the way in or out
// would break the comparisons.
Credential credential(std::string id, std::string name, std::string description = "d") {
    return {.id = std::move(id),
            .name = std::move(name),
            .value_encrypted = "00ff",
            .description = std::move(description),
            .permitted_agents = R"(["Alpha"])",
            .created_by = "User",
            .created_at = 100,
            .last_modified_by = "Agent",
            .last_modified_at = 200};
}

TEST_F(CredentialsTest, SaveListFindAndDelete) {
    EXPECT_TRUE(list_credentials()->empty());
    auto github = credential("c1", "GITHUB_TOKEN");
    github.permitted_agents = "not json [";  // stored as it is
    auto other = credential("c2", "other");
    ASSERT_TRUE(save_credential(github));
    ASSERT_TRUE(save_credential(other));

    EXPECT_EQ(*list_credentials(), (std::vector<Credential>{github, other}));
    EXPECT_EQ(*get_credential_by_name("GITHUB_TOKEN"), github);
    EXPECT_EQ(*get_credential_by_name("github_token"), std::nullopt);  // case-sensitive
    EXPECT_EQ(*find_credential("c2"), other);
    EXPECT_EQ(*find_credential("C2"), std::nullopt);

    ASSERT_TRUE(delete_credential("c1"));
    ASSERT_TRUE(delete_credential("no-such-id"));
    EXPECT_EQ(*list_credentials(), std::vector<Credential>{other});
}

TEST_F(CredentialsTest, ASaveReplacesTheRowOfTheSameIdOrName) {
    struct Case {
        Credential first, second;
    };
    // The first pair shares the id, the second the name. In both the later save is the only row
    // left, whether it brings a new name under an old id or a new id under an old name.
    for (const auto& c : std::vector<Case>{
             {credential("id", "name", "old"), credential("id", "renamed", "new")},
             {credential("id-a", "shared", "old"), credential("id-b", "shared", "new")},
         }) {
        sql("DELETE FROM credentials");
        ASSERT_TRUE(save_credential(c.first));
        ASSERT_TRUE(save_credential(c.second));
        EXPECT_EQ(*list_credentials(), std::vector<Credential>{c.second});
    }
}

TEST_F(CredentialsTest, IdsOfProviderKeysAndChannelTokensUseFullLowerCase) {
    struct Case {
        std::string_view in, provider_id, channel_id;
    };
    // Lowering goes beyond ASCII but leaves other characters alone: the space in ÄÖÜ Groß stays in
    // the id. It may also lengthen the text, as İ turns into two code points.
    for (const auto& c : std::initializer_list<Case>{
             {"OpenAI", "llm_provider_openai_key", "channel_openai_token"},
             {"TG1", "llm_provider_tg1_key", "channel_tg1_token"},
             {"ÄÖÜ Groß", "llm_provider_äöü groß_key", "channel_äöü groß_token"},
             {"ΟΔΟΣ", "llm_provider_οδος_key", "channel_οδος_token"},              // final sigma
             {"İSTANBUL", "llm_provider_i̇stanbul_key", "channel_i̇stanbul_token"},  // i + combining dot
         }) {
        EXPECT_EQ(provider_key_id(c.in), c.provider_id) << c.in;
        EXPECT_EQ(channel_token_id(c.in), c.channel_id) << c.in;
    }
}

TEST_F(CredentialsTest, NamingRulesBuildEncipheredCredentials) {
    auto before = now();
    auto key = provider_key_credential("OpenAI", "sk-secret");
    auto token = channel_token_credential("TG1", "Support", "bot-token");
    ASSERT_TRUE(key && token);
    struct Case {
        Credential got;
        std::string id, name, description, secret;
    };
    // The token takes its id from the channel's id and its name from the channel's name: TG1 gives
    // channel_tg1_token, Support gives Channel Token: Support.
    for (const auto& c : std::vector<Case>{
             {*key, "llm_provider_openai_key", "LLM Provider Key: OpenAI", "API Key for LLM Provider OpenAI",
              "sk-secret"},
             {*token, "channel_tg1_token", "Channel Token: Support", "API Token/Access Key for Channel Support",
              "bot-token"},
         }) {
        EXPECT_EQ(c.got.id, c.id);
        EXPECT_EQ(c.got.name, c.name);
        EXPECT_EQ(c.got.description, c.description);
        EXPECT_EQ(c.got.permitted_agents, R"(["*"])");
        EXPECT_EQ(c.got.created_by, "User");
        EXPECT_EQ(c.got.last_modified_by, "User");
        EXPECT_GE(c.got.created_at, before);
        EXPECT_LE(c.got.created_at, now());
        EXPECT_EQ(c.got.last_modified_at, c.got.created_at);
        EXPECT_EQ(c.got.value_encrypted.find(c.secret), std::string::npos);
        // Enciphered under the name, so only the name deciphers it.
        EXPECT_EQ(*reveal(c.got), c.secret);
        EXPECT_EQ(*crypto::decrypt_secret(config::master_key_path(), c.got.value_encrypted, c.name), c.secret);
        // The name takes part in the encryption, so a stored value cannot be moved to a credential
        // of another name without enciphering it again.
        EXPECT_FALSE(crypto::decrypt_secret(config::master_key_path(), c.got.value_encrypted, c.id));
    }
}

// Four saves leave two rows. The key for X has the same name as op-1 and replaces it; OpenAI and
// openai give different names but both lower to llm_provider_openai_key, so the second replaces
// the first.
TEST_F(CredentialsTest, ProviderKeysCollideByLowerCaseIdAndByName) {
    ASSERT_TRUE(save_credential(credential("op-1", "LLM Provider Key: X")));  // the operator's own
    ASSERT_TRUE(save_credential(*provider_key_credential("X", "key-x")));
    ASSERT_TRUE(save_credential(*provider_key_credential("OpenAI", "key-upper")));
    ASSERT_TRUE(save_credential(*provider_key_credential("openai", "key-lower")));

    auto all = *list_credentials();
    ASSERT_EQ(all.size(), 2u);
    auto shared = *find_credential("llm_provider_openai_key");
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->name, "LLM Provider Key: openai");
    EXPECT_EQ(*reveal(*shared), "key-lower");
    EXPECT_EQ(*find_credential("op-1"), std::nullopt);
    EXPECT_EQ(*reveal(**find_credential("llm_provider_x_key")), "key-x");
}

TEST_F(CredentialsTest, AnUnreadableRowFailsTheWholeListing) {
    ASSERT_TRUE(save_credential(credential("good", "a")));
    // SQLite keeps text that is no number as TEXT even in an INTEGER column, so the insert works
    // and the read fails.
    sql("INSERT INTO credentials VALUES ('bad', 'b', '', '', '[]', 'User', 'yesterday', 'User', 0)");
    auto all = list_credentials();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "column 6 (created_at) holds TEXT where INTEGER is expected");
    // The lookup by id fails although the row it asks for is readable, unlike the lookup by name
    // below.
    EXPECT_FALSE(find_credential("good"));
    EXPECT_TRUE(get_credential_by_name("a"));  // the lookup reads only its own row
}

}  // namespace
}  // namespace tarvenix::db
