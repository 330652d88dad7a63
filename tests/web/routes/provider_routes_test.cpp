/*
 * Exercises the provider routes under /api/llm_providers and the model listing at /api/models,
 * against a database in a temporary home. A saved provider is split in two: its settings become a
 * row in llm_providers and its key an enciphered credential, while answers show kMask in the key's
 * place. The same mask sent back by a client stands for the stored key. ModelRoutes adds two fake
 * HTTP servers whose request counts and headers show where a key was sent. Table drops force
 * database errors, and init_database brings the tables back.
 */
#include "web/routes/provider_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/secret_mask.h"
#include "config/paths.h"
#include "db/credentials.h"
#include "db/database.h"
#include "db/llm_providers.h"
#include "fakes/fake_http_server.h"
#include "support/temp_home.h"
#include "web/web_kit.h"
#include "support/secret_mask_text.h"

namespace tarvenix::web {
namespace {

using testing::database_bytes;

using tarvenix::testing::FakeHttpServer;
using tarvenix::testing::Reply;

using tarvenix::testing::kMask;

// Every byte the database keeps on disk, journal files included.
void drop_table(std::string_view table) {
    // Dropping a table makes the next route step that touches it fail with a real database error.
    // The ASSERTs leave just this helper, so the calling test runs on after a failure here.
    auto db = db::open_database();
    ASSERT_TRUE(db) << db.error().message();
    // SQL cannot bind a table name as a parameter, so it is formatted into the text; callers pass
    // fixed names.
    ASSERT_TRUE(db->execute(fmt::format("DROP TABLE {}", table)));
}

// Doubled braces come out of fmt as single ones. The values are pasted in without JSON escaping,
// so they must hold no quotes or backslashes.
std::string provider_body(std::string_view name, std::string_view base_url, std::string_view key, int is_default = 0) {
    return fmt::format(R"({{"name":"{}","driver":"openai","base_url":"{}","model":"m-1","temperature":0.5,)"
                       R"("thinking":0,"max_tokens":null,"api_key":"{}","is_default":{}}})",
                       name, base_url, key, is_default);
}

std::string models_body(std::string_view base_url, std::string_view key, std::string_view provider = {}) {
    // Without a provider the field is left out altogether rather than sent empty.
    if (provider.empty()) return fmt::format(R"({{"llm_base_url":"{}","llm_api_key":"{}"}})", base_url, key);
    return fmt::format(R"({{"llm_base_url":"{}","llm_api_key":"{}","provider_name":"{}"}})", base_url, key, provider);
}

class ProviderRoutes : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(db::init_database()); }

    Response call(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) {
        return testing::call_route(state_, temp_.path() / "static", std::move(method), path, std::move(body));
    }
    std::string save(std::string_view name, std::string_view base_url, std::string_view key, int is_default = 0) {
        return call("POST", "/api/llm_providers", provider_body(name, base_url, key, is_default)).body;
    }
    // Looks the key up by the id derived from the provider name. A failed lookup and a missing
    // credential both come back as nullopt.
    static std::optional<db::Credential> key_of(std::string_view provider) {
        auto found = db::find_credential(db::provider_key_id(provider));
        return found ? *found : std::nullopt;
    }

    AppState state_ = testing::make_test_state();
};

TEST_F(ProviderRoutes, ListShowsEveryRowWithTheMaskAndTheFirstSavedAsDefault) {
    EXPECT_EQ(call("GET", "/api/llm_providers").body, "[]");
    // Sent with is_default 0, yet listed below with 1: the first provider saved becomes the
    // default by itself.
    EXPECT_EQ(save("First", "http://a", "sk-1"), R"({"status":"ok"})");
    EXPECT_EQ(save("Keyless", "http://b", ""), R"({"status":"ok"})");

    Response list = call("GET", "/api/llm_providers");
    EXPECT_EQ(list.status, 200);
    // Argument {0} puts the mask into both rows. The keyless provider shows it too, so the list
    // does not reveal whether a key is set.
    EXPECT_EQ(list.body,
              fmt::format(R"([{{"name":"First","driver":"openai","base_url":"http://a","model":"m-1",)"
                          R"("temperature":0.5,"thinking":0,"max_tokens":null,"api_key":"{0}","is_default":1}},)"
                          R"({{"name":"Keyless","driver":"openai","base_url":"http://b","model":"m-1",)"
                          R"("temperature":0.5,"thinking":0,"max_tokens":null,"api_key":"{0}","is_default":0}}])",
                          kMask));

    // An explicit default takes the flag away from First, which leaves exactly one default among
    // the three rows.
    EXPECT_EQ(save("Second", "http://c", "sk-2", 1), R"({"status":"ok"})");
    auto rows = db::list_llm_providers();
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) EXPECT_EQ(row.is_default, row.name == "Second" ? 1 : 0) << row.name;
}

TEST_F(ProviderRoutes, SaveKeepsTheKeyOnlyEncipheredInTheVault) {
    // A distinctive value, so finding it in the raw database bytes or in an answer cannot be
    // chance.
    const std::string key = "sk-clear-7c1e5b90aa";
    ASSERT_EQ(save("OpenAI", "http://a", key), R"({"status":"ok"})");

    auto stored = key_of("OpenAI");
    ASSERT_TRUE(stored);
    // The id is in lower case, while name and description keep the spelling as typed.
    EXPECT_EQ(stored->id, "llm_provider_openai_key");
    EXPECT_EQ(stored->name, "LLM Provider Key: OpenAI");
    EXPECT_EQ(stored->description, "API Key for LLM Provider OpenAI");
    EXPECT_EQ(stored->permitted_agents, R"(["*"])");
    EXPECT_EQ(stored->created_by, "User");
    EXPECT_EQ(stored->last_modified_by, "User");
    // Shows that the credential can be turned back into the key, so the searches below do not pass
    // merely because nothing was stored.
    EXPECT_EQ(db::reveal(*stored).value_or("?"), key);
    EXPECT_EQ(database_bytes().find(key), std::string::npos) << "the clear key reached the database file";
    EXPECT_EQ(call("GET", "/api/llm_providers").body.find(key), std::string::npos);

    // Names that differ only in case share the key.
    ASSERT_EQ(save("openai", "http://a", "sk-other"), R"({"status":"ok"})");
    EXPECT_EQ(db::reveal(*key_of("OpenAI")).value_or("?"), "sk-other");
}

TEST_F(ProviderRoutes, TheMaskKeepsTheStoredKeyAndIsRefusedWhenThereIsNone) {
    // The mask means "keep what is stored"; with nothing stored, accepting it would leave a
    // provider whose key is the mask text itself.
    EXPECT_EQ(save("Fresh", "http://a", kMask), R"({"error":"Cannot save masked value for new provider key"})");
    EXPECT_FALSE(key_of("Fresh"));
    EXPECT_EQ(call("GET", "/api/llm_providers").body, "[]");

    ASSERT_EQ(save("Kept", "http://a", "sk-kept"), R"({"status":"ok"})");
    auto before = key_of("Kept");
    ASSERT_EQ(save("Kept", "http://moved", kMask), R"({"status":"ok"})");
    // Compares whole credentials rather than revealed keys, so rewriting the same key with other
    // stored fields would show as well.
    EXPECT_EQ(key_of("Kept"), before) << "the credential stays byte for byte";
    EXPECT_EQ(db::get_llm_provider("Kept")->value().base_url, "http://moved");

    // An empty key is a real value, unlike the mask: it replaces the stored key, and the
    // credential stays with empty content.
    ASSERT_EQ(save("Kept", "http://moved", ""), R"({"status":"ok"})");
    EXPECT_EQ(db::reveal(*key_of("Kept")).value_or("?"), "");
}

// A nameless profile could be neither addressed nor deleted, yet would show in every picker.
TEST_F(ProviderRoutes, AnEmptyNameIsRefusedAndNothingIsWritten) {
    // A name of spaces alone counts as empty.
    for (std::string_view name : {"", "   "}) {
        EXPECT_EQ(save(name, "http://a", "sk-1"), R"({"error":"Provider name cannot be empty"})") << '"' << name << '"';
        EXPECT_FALSE(key_of(name)) << '"' << name << '"';
    }
    EXPECT_EQ(call("GET", "/api/llm_providers").body, "[]");
}

TEST_F(ProviderRoutes, SaveFailuresNameTheStepAndWriteNoRowWithoutItsKey) {
    struct Case {
        std::string_view table, key, want_prefix;
    };
    // With credentials gone, a typed key fails when it is written, but the mask fails sooner, when
    // the stored key is looked up; hence the two messages. With llm_providers gone, the key step
    // passes and the row step fails.
    for (const auto& c : std::initializer_list<Case>{
             {"credentials", "sk-1", R"({"error":"Failed to save API key to credentials: )"},
             {"credentials", kMask, R"({"error":"Database error listing credentials: )"},
             {"llm_providers", "sk-1", R"({"error":"Failed to save provider: )"},
         }) {
        // Recreates the table dropped by the case before, so each case has just one table missing.
        ASSERT_TRUE(db::init_database());
        drop_table(c.table);
        std::string answer = save("P", "http://a", c.key);
        EXPECT_TRUE(answer.starts_with(c.want_prefix)) << c.table << ": " << answer;
        // The third case has dropped the provider table itself, so there are no rows to list.
        if (c.table == "credentials") {
            auto rows = db::list_llm_providers();
            ASSERT_TRUE(rows);
            EXPECT_TRUE(rows->empty()) << "a row was written without its key";
        }
    }
}

TEST_F(ProviderRoutes, DeleteRemovesTheRowBeforeItsKey) {
    ASSERT_EQ(save("Gone", "http://a", "sk-1"), R"({"status":"ok"})");
    EXPECT_EQ(call("DELETE", "/api/llm_providers/Gone").body, R"({"status":"ok"})");
    EXPECT_FALSE(key_of("Gone"));
    EXPECT_EQ(call("GET", "/api/llm_providers").body, "[]");

    // A name without a row still clears a stray key of that name.
    ASSERT_TRUE(db::save_credential(*db::provider_key_credential("Stray", "sk-stray")));
    // The spelling differs from the saved name on purpose: the key is found by the case-folded id.
    EXPECT_EQ(call("DELETE", "/api/llm_providers/STRAY").body, R"({"status":"ok"})");
    EXPECT_FALSE(key_of("Stray"));

    // The row cannot go: the provider keeps its key.
    ASSERT_EQ(save("Stays", "http://a", "sk-2"), R"({"status":"ok"})");
    // Deleting the row is now bound to fail. If the key went first, it would be lost while the
    // provider was still meant to exist.
    drop_table("llm_providers");
    std::string refused = call("DELETE", "/api/llm_providers/Stays").body;
    EXPECT_TRUE(refused.starts_with(R"({"error":"Failed to delete provider: )")) << refused;
    EXPECT_TRUE(key_of("Stays")) << "the key went while the row stayed";

    // The row went but the key cannot: reported, not answered as done.
    ASSERT_TRUE(db::init_database());
    // The provider table is back but empty, and deleting an absent row is no error, as the stray
    // key above showed. The failure can thus come from the key step alone.
    drop_table("credentials");
    std::string stray = call("DELETE", "/api/llm_providers/Stays").body;
    EXPECT_TRUE(stray.starts_with(R"({"error":"Failed to delete provider: )")) << stray;
}

// Adds two servers to the provider fixture: own_ plays the address a provider was saved with or
// the one asked for, other_ a place that requests should reach only under certain conditions.
class ModelRoutes : public ProviderRoutes {
protected:
    std::string models(const std::string& body) { return call("POST", "/api/models", body).body; }
    FakeHttpServer own_;
    FakeHttpServer other_;
};

TEST_F(ModelRoutes, AStoredKeyGoesOnlyToTheProvidersOwnAddress) {
    own_.on("GET", "/v1/models", Reply::json(R"({"data":[{"id":"own-model"}]})"));
    // Answers whatever path is asked for, so a request that should not have been sent would appear
    // in the answer and in the count.
    other_.otherwise([](const auto&) { return Reply::json(R"({"data":[{"id":"other-model"}]})"); });
    ASSERT_EQ(save("Acme", own_.base_url() + "/v1", "sk-acme-own"), R"({"status":"ok"})");

    // Mask plus provider name makes the route use the stored key, because the address equals the
    // saved one.
    EXPECT_EQ(models(models_body(own_.base_url() + "/v1", kMask, "Acme")), R"({"models":["own-model"]})");
    ASSERT_EQ(own_.request_count(), 1u);
    EXPECT_EQ(own_.last_request().header("authorization"), "Bearer sk-acme-own");

    // Another address under the same provider name: the key stays home.
    EXPECT_EQ(models(models_body(other_.base_url() + "/v1", kMask, "Acme")), R"({"models":[]})");
    // Differs from the saved address by a trailing slash alone, and that is enough to withhold the
    // key. The final count of 1 on own_ confirms that nothing was sent.
    EXPECT_EQ(models(models_body(own_.base_url() + "/v1/", kMask, "Acme")), R"({"models":[]})");
    EXPECT_EQ(other_.request_count(), 0u);
    // Where the address alone lets the request go out, it goes without the key.
    EXPECT_EQ(models(models_body(other_.base_url() + "/ollama", kMask, "Acme")), R"({"models":["other-model"]})");
    ASSERT_EQ(other_.request_count(), 1u);
    EXPECT_EQ(other_.last_request().path, "/ollama/models");
    EXPECT_FALSE(other_.last_request().header("authorization"));
    EXPECT_EQ(own_.request_count(), 1u);
}

TEST_F(ModelRoutes, AnswersTheSortedDistinctIdsOfAnyStatus) {
    std::string many;
    // Ids in falling order, m149 down to m000, with a comma before each entry but the first.
    for (int i = 0; i < 150; ++i) many += fmt::format(R"({}{{"id":"m{:03}"}})", i ? "," : "", 149 - i);
    std::string first_hundred;
    // Expects m000 to m099, which shows that sorting comes before the cut to 100. Cutting first
    // would keep m149 to m050 and yield m050 to m149.
    for (int i = 0; i < 100; ++i) first_hundred += fmt::format(R"({}"m{:03}")", i ? "," : "", i);
    struct Case {
        Reply reply;
        std::string want;
    };
    // Sorting goes by bytes, so "B" precedes "a" and the accented letter follows "x". Entries
    // without a string id are skipped one by one. A 429 that carries data is still read, while a
    // missing or non-array data field, or a body that is not JSON, gives an empty list.
    for (const auto& c : std::vector<Case>{
             {Reply::json(R"({"data":[{"id":"b"},{"id":"a"},{"id":"B"},{"id":"a"}]})"), R"(["B","a","b"])"},
             {Reply::json(R"({"data":[{"id":"x"},{"id":7},{"name":"y"},"z",{"id":"\u00e9"},{"id":"ab"}]})"),
              "[\"ab\",\"x\",\"\u00e9\"]"},
             {Reply::json("{\"data\":[" + many + "]}"), "[" + first_hundred + "]"},
             {Reply::json(R"({"data":[{"id":"late"}],"error":"quota"})", 429), R"(["late"])"},
             {Reply::json(R"({"error":{"message":"bad key"}})", 401), "[]"},
             {Reply::json(R"({"data":{"id":"x"}})"), "[]"},
             {Reply::text("<html>no</html>"), "[]"},
         }) {
        own_.on("GET", "/models", c.reply);
        // All the trailing slashes are dropped before /models is added, as the request target
        // below confirms.
        EXPECT_EQ(models(models_body(own_.base_url() + "///", "sk-typed")), R"({"models":)" + c.want + "}")
            << c.reply.body.substr(0, 60);
        EXPECT_EQ(own_.last_request().target, "/models");
        EXPECT_EQ(own_.last_request().header("authorization"), "Bearer sk-typed");
    }
}

TEST_F(ModelRoutes, SendsNothingWithoutAUsableKeyExceptToALocalServer) {
    own_.otherwise([](const auto&) { return Reply::json(R"({"data":[{"id":"local"}]})"); });
    struct Case {
        std::string base, key;
        bool sent;
    };
    // No provider is named, so the mask has no stored key to stand for and counts as no key. The
    // last two addresses pass as local through their text, ollama in the path and 11434 in the
    // query, although the server's real port is another.
    for (const auto& c : std::initializer_list<Case>{
             {"", "sk-1", false},
             {own_.base_url(), "", false},
             {own_.base_url(), kMask, false},
             {own_.base_url() + "/ollama/v1", "", true},
             {own_.base_url() + "/v1?port=11434", kMask, true},
         }) {
        // The server is shared by the cases, so the difference is checked and not the total.
        size_t before = own_.request_count();
        std::string answer = models(models_body(c.base, c.key));
        EXPECT_EQ(own_.request_count() - before, c.sent ? 1u : 0u) << c.base << " " << c.key;
        EXPECT_EQ(answer, c.sent ? R"({"models":["local"]})" : R"({"models":[]})") << c.base;
        if (c.sent) {
            EXPECT_FALSE(own_.last_request().header("authorization")) << "the mask or nothing went out";
        }
    }
}

TEST_F(ModelRoutes, FollowsNoRedirect) {
    // The redirect's own body has no data field, so the answer must be an empty list. Had the
    // redirect been followed, the id "elsewhere" would appear and the second server would count a
    // request.
    own_.on("GET", "/models",
            Reply{.status = 302, .body = "{}", .headers = {{"Location", other_.base_url() + "/models"}}});
    other_.on("GET", "/models", Reply::json(R"({"data":[{"id":"elsewhere"}]})"));
    EXPECT_EQ(models(models_body(own_.base_url(), "sk-1")), R"({"models":[]})");
    EXPECT_EQ(other_.request_count(), 0u);
}

}  // namespace
}  // namespace tarvenix::web
