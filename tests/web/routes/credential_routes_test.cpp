/*
 * Drives the credential routes through list, save and delete over a database in a temporary home,
 * then reads the rows back through the db functions. The value is followed most closely: it is
 * enciphered on save, shown as kMask in the list, and kept when the mask is sent back under a
 * stored name. Failures are read from the body, since the routes answer them with status 200 and
 * an error text.
 */
#include "web/routes/credential_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/secret_mask.h"
#include "config/paths.h"
#include "db/credentials.h"
#include "db/database.h"
#include "support/temp_home.h"
#include "web/web_kit.h"
#include "support/secret_mask_text.h"

namespace tarvenix::web {
namespace {

using testing::database_bytes;

using tarvenix::testing::kMask;

// Nothing is escaped here, so id, name and value must not hold quotes or backslashes. The value
// goes out in clear under the key value_encrypted, and permitted_agents is a string that itself
// holds JSON, hence its escaped quotes. Doubled braces are fmt's way to print a single one.
std::string credential_body(std::string_view id, std::string_view name, std::string_view value,
                            std::int64_t created_at = 100) {
    return fmt::format(R"({{"id":"{}","name":"{}","value_encrypted":"{}","description":"d-{}",)"
                       R"("permitted_agents":"[\"Nova\"]","created_by":"Op","created_at":{},)"
                       R"("last_modified_by":"Op2","last_modified_at":200}})",
                       id, name, value, id, created_at);
}

class CredentialRoutes : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(db::init_database()); }

    Response call(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) {
        return testing::call_route(state_, temp_.path() / "static", std::move(method), path, std::move(body));
    }
    std::string save(const std::string& body) { return call("POST", "/api/credentials", body).body; }
    // A failed read also gives an empty list, so an empty result alone doesn't tell a missing
    // table from one without rows.
    static std::vector<db::Credential> rows() {
        auto all = db::list_credentials();
        return all ? *all : std::vector<db::Credential>{};
    }

    AppState state_ = testing::make_test_state();
};

TEST_F(CredentialRoutes, ListShowsEveryFieldButTheValue) {
    EXPECT_EQ(call("GET", "/api/credentials").body, R"({"credentials":[]})");
    const std::string secret = "pw-clear-41d9e2";
    ASSERT_EQ(save(credential_body("c1", "Mail", secret)), R"({"status":"ok"})");
    ASSERT_TRUE(db::save_credential(*db::provider_key_credential("OpenAI", "sk-provider")));

    Response list = call("GET", "/api/credentials");
    EXPECT_EQ(list.status, 200);
    ASSERT_EQ(rows().size(), 2u);
    // The test doesn't choose this row's timestamps, so the expected text takes them from the
    // stored row.
    const auto provider = rows()[1];
    // The whole body is compared, so the keys must come in alphabetical order. Both rows use {0},
    // the same mask, though their values differ.
    EXPECT_EQ(list.body,
              fmt::format(R"({{"credentials":[{{"created_at":100,"created_by":"Op","description":"d-c1","id":"c1",)"
                          R"("last_modified_at":200,"last_modified_by":"Op2","name":"Mail",)"
                          R"("permitted_agents":"[\"Nova\"]","value_encrypted":"{0}"}},)"
                          R"({{"created_at":{1},"created_by":"User","description":"API Key for LLM Provider OpenAI",)"
                          R"("id":"llm_provider_openai_key","last_modified_at":{2},"last_modified_by":"User",)"
                          R"("name":"LLM Provider Key: OpenAI","permitted_agents":"[\"*\"]",)"
                          R"("value_encrypted":"{0}"}}]}})",
                          kMask, provider.created_at, provider.last_modified_at));
    for (const auto& row : rows()) EXPECT_EQ(list.body.find(row.value_encrypted), std::string::npos) << row.id;
}

TEST_F(CredentialRoutes, SaveEnciphersTheValueUnderTheName) {
    const std::string secret = "pw-clear-41d9e2";
    ASSERT_EQ(save(credential_body("c1", "Mail", secret)), R"({"status":"ok"})");
    auto stored = db::get_credential_by_name("Mail");
    // A result around an optional: the first test is that the read worked, the second that a row
    // was found.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(db::reveal(**stored).value_or("?"), secret);
    EXPECT_EQ((*stored)->permitted_agents, R"(["Nova"])");
    EXPECT_EQ((*stored)->created_at, 100);
    EXPECT_EQ(database_bytes().find(secret), std::string::npos) << "the clear value reached the database file";

    // An empty value replaces the old one with an empty secret. Only the mask means "keep what is
    // stored".
    ASSERT_EQ(save(credential_body("c1", "Mail", "")), R"({"status":"ok"})");
    EXPECT_EQ(db::reveal(db::get_credential_by_name("Mail")->value()).value_or("?"), "");

    // A new id under a stored name replaces that credential.
    ASSERT_EQ(save(credential_body("c2", "Mail", "v2")), R"({"status":"ok"})");
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].id, "c2");
}

TEST_F(CredentialRoutes, TheMaskKeepsTheStoredValueOfThatName) {
    ASSERT_EQ(save(credential_body("c1", "Mail", "pw-1")), R"({"status":"ok"})");
    // Kept in its enciphered form, to show below that a masked save leaves the stored text exactly
    // as it was.
    std::string sealed = rows()[0].value_encrypted;

    ASSERT_EQ(save(credential_body("c1", "Mail", kMask, 555)), R"({"status":"ok"})");
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].value_encrypted, sealed);
    EXPECT_EQ(rows()[0].created_at, 555) << "every other field comes from the request";
    EXPECT_EQ(db::reveal(rows()[0]).value_or("?"), "pw-1");

    // The value to keep is looked up by name, not by id: c1 exists, but nothing is stored as
    // Renamed, so the save is refused and the old row stays.
    EXPECT_EQ(save(credential_body("c1", "Renamed", kMask)),
              R"({"error":"Cannot save masked value for new credential"})");
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].name, "Mail");
}

TEST_F(CredentialRoutes, DeleteAndFailures) {
    ASSERT_EQ(save(credential_body("c1", "Mail", "pw-1")), R"({"status":"ok"})");
    EXPECT_EQ(call("DELETE", "/api/credentials/c1").body, R"({"status":"ok"})");
    EXPECT_TRUE(rows().empty());
    // An id that was never stored is answered with ok as well, so a delete may be repeated.
    EXPECT_EQ(call("DELETE", "/api/credentials/never").body, R"({"status":"ok"})");

    {
        // The connection lives only in this block and is gone before the routes are called against
        // the missing table.
        auto db = db::open_database();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("DROP TABLE credentials"));
    }
    struct Case {
        std::string method, path, body, want_prefix;
    };
    // The prefixes stop where the database's own message begins. The masked save is the exception:
    // with no table its lookup finds no stored value, so it gets the same refusal as an unknown
    // name.
    for (const auto& c : std::initializer_list<Case>{
             {"GET", "/api/credentials", "", R"({"error":"Failed to list credentials: )"},
             {"POST", "/api/credentials", credential_body("c1", "Mail", "pw-secret-9"),
              R"({"error":"Failed to save credential: )"},
             {"POST", "/api/credentials", credential_body("c1", "Mail", kMask),
              R"({"error":"Cannot save masked value for new credential"})"},
             {"DELETE", "/api/credentials/c1", "", R"({"error":"Failed to delete credential: )"},
         }) {
        // An empty text in the table means a request without a body, not one with an empty body.
        std::optional<std::string> body;
        if (!c.body.empty()) body = c.body;
        Response r = call(c.method, c.path, body);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body.starts_with(c.want_prefix)) << c.method << " " << r.body;
        EXPECT_EQ(r.body.find("pw-secret-9"), std::string::npos);
    }
}

}  // namespace
}  // namespace tarvenix::web
