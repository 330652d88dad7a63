/*
 * Exercises provider choice at two levels: resolve_provider and resolved_model run over an
 * in-memory record table, and a UniversalProvider runs against a fake model server and the
 * fixture's database. In the database tests, settings() builds the Config, store() and store_key()
 * fill the tables, and records_ hands them to the provider. What was chosen is then read back from
 * the last request the fake received, so a wrong choice shows as a wrong model, key or path. The
 * source that must lose is often given a base address on port 1, where a request sent by mistake
 * fails instead of passing. The last two tests use extra threads to show that the Config can be
 * replaced during a slow key read or a slow answer.
 */
#include "models/universal_provider.h"
#include "config/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "crypto/vault.h"
#include "db/credentials.h"
#include "db/db_fixture.h"
#include "db/llm_providers.h"
#include "fakes/fake_llm_server.h"
#include "main/sources.h"
#include "models/embedding.h"

namespace tarvenix::models {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::FakeLlmServer;
using testing::Reply;

// gtest builds a new fixture object for each test, so fake_ never holds requests of another test
// and last_request() speaks only of the running one.
class UniversalProviderTest : public db::testing::DbTest {
protected:
    // The values here differ from those the tests store ("config-model", "sk-config", effort
    // "low"), so an assertion on a request tells which source won. Passing std::nullopt as base
    // leaves the Config without a base address.
    config::Config settings(std::string provider, std::optional<std::string> base) {
        config::Config c = config::Config::default_config();
        c.llm_provider = std::move(provider);
        c.llm_api_key = "sk-config";
        c.llm_model = "config-model";
        c.llm_base_url = std::move(base);
        c.llm_reasoning_effort = "low";
        return c;
    }
    // A failing ASSERT in this helper ends only the helper: the calling test is marked as failed
    // but runs on without the row.
    void store(std::string name, std::string base, std::string model, int32_t thinking, int32_t is_default,
               std::string driver = "openai") {
        // The aggregate is filled by position, so a new field in the record shifts the meaning of
        // these values. No test here looks at the fixed 0.2 and 99. The thinking value decides the
        // effort: the tests expect 1 to send "medium" and 0 to send none.
        db::LlmProviderRecord r{
            std::move(name), std::move(driver), std::move(base), std::move(model), 0.2, thinking, 99, is_default};
        ASSERT_TRUE(db::save_llm_provider(r));
    }
    // db::provider_key_credential builds the row, so the tests need not know how a provider name
    // becomes a credential id. The decoy in AStoredRecordBeatsTheConfig is built by hand because
    // it has to break that mapping.
    void store_key(std::string_view provider, std::string_view key) {
        auto credential = db::provider_key_credential(provider, key);
        ASSERT_TRUE(credential);
        ASSERT_TRUE(db::save_credential(*credential));
    }
    // Parses again on each call, so it follows the newest request. A body that is not JSON throws,
    // which gtest reports as a failure of the test.
    Json last_body() { return Json::parse(fake_.last_request().body); }

    FakeLlmServer fake_;
    // Created with the fixture, before a test body stores its rows; the tests rely on it reading
    // the database when it is asked and not when it is made.
    std::shared_ptr<const ProviderRecords> records_ = main::database_provider_records();
};

// Stored records from a table, the first one the default. A read of a name in `broken`
// fails ("key:Name" for its key), as does the default's while `default_broken` is set.
class FakeRecords final : public ProviderRecords {
public:
    // Order matters: default_record() returns the front element, whatever the names are.
    std::vector<ProviderRecord> records;
    // The transparent comparator std::less<> lets key() look up a string_view without building a
    // std::string first.
    std::map<std::string, std::string, std::less<>> keys;
    std::vector<std::string> broken;
    bool default_broken = false;

    // The broken check comes first, so a name that is both stored and broken fails. A name that is
    // simply missing is a success holding nullopt; resolve_provider has to cope with both
    // outcomes.
    Result<std::optional<ProviderRecord>> named(std::string_view name) const override {
        if (is_broken(name)) return fail("database is locked");
        for (const auto& r : records) {
            if (r.name == name) return r;
        }
        return std::nullopt;
    }
    // Looks at default_broken alone and ignores `broken`. A record that fails by name can
    // therefore still be handed out as the default when it stands first in the table.
    Result<std::optional<ProviderRecord>> default_record() const override {
        if (default_broken) return fail("database is locked");
        if (records.empty()) return std::nullopt;
        return records.front();
    }
    Result<std::optional<std::string>> key(std::string_view record_name) const override {
        // With "key:Work" in `broken`, named("Work") still succeeds and only its key fails. The
        // joined string is a temporary that lives until is_broken returns, so the view onto it
        // stays valid for the search.
        if (is_broken("key:" + std::string(record_name))) return fail("Failed to decrypt");
        auto it = keys.find(record_name);
        if (it == keys.end()) return std::nullopt;
        return it->second;
    }

private:
    bool is_broken(std::string_view name) const {
        return std::find(broken.begin(), broken.end(), name) != broken.end();
    }
};

// The named record, else the default one, else the Config; a record's key comes from the
// records, never from the Config, and a failed read counts as nothing stored.
TEST(ResolveProvider, PicksTheNamedRecordThenTheDefaultThenTheConfig) {
    // The last value is the thinking setting: 0 for Home gives no reasoning effort in from_home, 1
    // for Work gives "medium" in from_work. The two records also differ in kind, address, model
    // and key, so a mix of both cannot match either expectation.
    const ProviderRecord home{"Home", "ollama", "http://127.0.0.1:11434/v1", "home-model", 0};
    const ProviderRecord work{"Work", "anthropic", "http://127.0.0.1:9/v1", "work-model", 1};
    struct Case {
        std::string name;
        std::string llm_provider;  // the Config's choice
        std::vector<ProviderRecord> records;
        std::vector<std::string> broken;
        bool default_broken;
        bool no_records;
        ResolvedProvider want;
    };
    const ResolvedProvider from_home{ProviderKind::Ollama, "sk-home", home.base_url, "home-model", std::nullopt};
    const ResolvedProvider from_work{ProviderKind::Anthropic, "sk-work", work.base_url, "work-model", "medium"};
    const ResolvedProvider from_config{ProviderKind::OpenAI, "sk-config", "http://127.0.0.1:8/v1", "config-model",
                                       "low"};
    // Takes its argument by value, so clearing the key leaves from_work unchanged for the other
    // cases.
    auto keyless = [](ResolvedProvider p) {
        p.api_key.clear();
        return p;
    };
    // Traced for "Nowhere": named() finds nothing, default_record() returns Home as the front of
    // the table, and the result is Ollama with "sk-home". For the unreadable default,
    // named("openai") finds nothing and default_record() fails, which leaves the Config. In the
    // unreadable key case the record is kept and its key stays empty; "sk-config" must not fill
    // the gap.
    const Case cases[] = {
        {"named", "Work", {home, work}, {}, false, false, from_work},
        {"unknown name: the default", "Nowhere", {home, work}, {}, false, false, from_home},
        {"empty name: the default", "", {home, work}, {}, false, false, from_home},
        {"unreadable named record: the default", "Work", {home, work}, {"Work"}, false, false, from_home},
        {"nothing stored: the Config", "openai", {}, {}, false, false, from_config},
        {"unreadable default: the Config", "openai", {home}, {}, true, false, from_config},
        {"named beats an unreadable default", "Work", {home, work}, {}, true, false, from_work},
        {"unreadable key: none", "Work", {home, work}, {"key:Work"}, false, false, keyless(from_work)},
        {"no records handed in: the Config", "openai", {home, work}, {}, false, true, from_config},
    };
    for (const auto& c : cases) {
        // The Config is complete in every case, so a field wrongly taken from it instead of the
        // record has a value of its own that the comparison catches.
        config::Config settings = config::Config::default_config();
        settings.llm_provider = c.llm_provider;
        settings.llm_api_key = "sk-config";
        settings.llm_model = "config-model";
        settings.llm_base_url = "http://127.0.0.1:8/v1";
        settings.llm_reasoning_effort = "low";
        FakeRecords records;
        records.records = c.records;
        // Both keys are present even when the record table is empty, so the "nothing stored" case
        // also shows that a key without a record is not picked up.
        records.keys = {{"Home", "sk-home"}, {"Work", "sk-work"}};
        records.broken = c.broken;
        records.default_broken = c.default_broken;

        // For the last case the table is filled but a null pointer is passed: the missing source
        // alone must lead to the Config.
        auto got = resolve_provider(config::SharedConfig(settings), c.no_records ? nullptr : &records);
        EXPECT_EQ(got.kind, c.want.kind) << c.name;
        EXPECT_EQ(got.api_key, c.want.api_key) << c.name;
        EXPECT_EQ(got.base_url, c.want.base_url) << c.name;
        EXPECT_EQ(got.model, c.want.model) << c.name;
        EXPECT_EQ(got.reasoning_effort, c.want.reasoning_effort) << c.name;
    }
}

// What the dashboard, the doctor and `config` show is the model the chat asks for.
TEST(ResolveProvider, TheShownModelIsTheOneTheChatAsksFor) {
    const ProviderRecord home{"Home", "ollama", "http://127.0.0.1:11434/v1", "home-model", 0};
    const ProviderRecord work{"Work", "anthropic", "http://127.0.0.1:9/v1", "work-model", 1};
    struct Case {
        std::string llm_provider;
        std::vector<ProviderRecord> records;
        bool no_records;
    };
    // The rows cover a match by name, the fall to the default since no record is called "ollama",
    // an empty table, and a null source while records exist. The last two end at the Config's
    // model.
    for (const auto& c : std::initializer_list<Case>{{"Work", {home, work}, false},
                                                     {"ollama", {home, work}, false},
                                                     {"ollama", {}, false},
                                                     {"Work", {home, work}, true}}) {
        config::Config settings = config::Config::default_config();
        settings.llm_provider = c.llm_provider;
        settings.llm_model = "config-model";
        FakeRecords records;
        records.records = c.records;
        const ProviderRecords* given = c.no_records ? nullptr : &records;
        // The two functions are compared with each other and not with fixed names, so this test
        // guards their agreement; the test above pins which model is right.
        EXPECT_EQ(resolved_model(settings, given), resolve_provider(config::SharedConfig(settings), given).model)
            << c.llm_provider << " with " << c.records.size() << " records";
    }
}

// "OpenRouter" has no stored record and there is no default, so address, key, model and effort
// must all come from the Config.
TEST_F(UniversalProviderTest, UsesTheConfigWhenNoRecordIsStored) {
    auto shared = config::make_shared_config(settings("OpenRouter", fake_.chat_base()));
    UniversalProvider llm(shared, records_);
    auto answer = llm.complete("Hi");
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, "Hello from the fake");
    EXPECT_EQ(fake_.last_request().header("authorization"), "Bearer sk-config");
    EXPECT_EQ(last_body()["model"], "config-model");
    EXPECT_EQ(last_body()["reasoning_effort"], "low");

    // A change of the shared Config is seen by the next call.
    auto next = shared->snapshot();
    // snapshot() gives a copy, and editing it changes nothing until replace() publishes it. The
    // provider is not built again, so the new model can reach the second request only through the
    // shared object.
    next.llm_model = "changed-model";
    shared->replace(next);
    ASSERT_TRUE(llm.complete("Hi"));
    EXPECT_EQ(last_body()["model"], "changed-model");
}

TEST_F(UniversalProviderTest, AStoredRecordBeatsTheConfig) {
    // Work is the default record (last argument 1) and has no key; MyOpenAI is not the default,
    // has thinking 1 and gets a key. Each case below can thus be told apart by model,
    // authorization and effort.
    store("Work", fake_.chat_base(), "work-model", 0, 1);
    store("MyOpenAI", fake_.chat_base(), "mine-model", 1, 0);
    store_key("MyOpenAI", "sk-stored");
    // A credential whose name is the key's id, under another id, is not the key.
    db::Credential decoy{"other-id", "llm_provider_work_key", "", "", R"(["*"])", "User", 0, "User", 0};
    // The value is really encrypted with the master key, so a lookup that took this row by its
    // name would have something to decrypt. The cases that end at Work expect a bare "Bearer"
    // instead.
    auto decoy_value = crypto::encrypt_secret(config::master_key_path(), "sk-decoy", decoy.name);
    ASSERT_TRUE(decoy_value);
    decoy.value_encrypted = *decoy_value;
    ASSERT_TRUE(db::save_credential(decoy));

    struct Case {
        std::string llm_provider;
        std::string model;
        std::string authorization;  // as the fake reads it: a trailing blank is dropped
        std::optional<std::string> effort;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"MyOpenAI", "mine-model", "Bearer sk-stored", "medium"},  // thinking 1: "medium", not the Config's "low"
             {"", "work-model", "Bearer", std::nullopt},                // empty name: the default record, no key
             {"ollama", "work-model", "Bearer", std::nullopt},          // no record of that name: the default
             {"myopenai", "work-model", "Bearer", std::nullopt},        // names are compared exactly
         }) {
        // The Config points at port 1, so an answer already proves that the record's address was
        // used. Its "sk-config" must not stand in for the key Work lacks.
        UniversalProvider llm(config::make_shared_config(settings(c.llm_provider, "http://127.0.0.1:1/v1")), records_);
        auto answer = llm.complete("Hi");
        ASSERT_TRUE(answer) << c.llm_provider << ": " << answer.error().display();
        auto req = fake_.last_request();
        EXPECT_EQ(last_body()["model"], c.model) << c.llm_provider;
        EXPECT_EQ(req.header("authorization"), c.authorization) << c.llm_provider;
        if (c.effort) {
            EXPECT_EQ(last_body()["reasoning_effort"], *c.effort);
        } else {
            // Checks that the field is absent, which is stricter than comparing its value: a null
            // or empty reasoning_effort would fail here.
            EXPECT_FALSE(last_body().contains("reasoning_effort")) << c.llm_provider;
        }
    }
}

// A named row that cannot be read leaves the default record, as the reads one by one do.
TEST_F(UniversalProviderTest, AnUnreadableNamedRecordLeavesTheDefault) {
    store("Work", fake_.chat_base(), "work-model", 0, 1);
    // 4294967296 is 2^32 and does not fit the int32_t thinking field, so reading the row fails.
    // Plain SQL is needed because store() cannot carry such a value. The row points at the live
    // fake, so if it were used after all, the request would succeed with "broken-model" and the
    // last check would catch it.
    sql("INSERT INTO llm_providers VALUES ('Broken', 'openai', ?, 'broken-model', 0.5, 4294967296, NULL, 0)",
        fake_.chat_base());
    UniversalProvider llm(config::make_shared_config(settings("Broken", "http://127.0.0.1:1/v1")), records_);
    auto answer = llm.complete("Hi");
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(last_body()["model"], "work-model");
}

TEST_F(UniversalProviderTest, RecordsDecideDriverThinkingAndAddressAsStored) {
    // The driver is stored as "Anthropic" with a capital and must still select the Messages path,
    // unlike record names, which have to match exactly.
    store("Claude", fake_.messages_url(), "claude-x", 2, 1, "Anthropic");
    store_key("Claude", "sk-claude");
    store("Empty", "", "m", 0, 0);
    UniversalProvider claude(config::make_shared_config(settings("Claude", std::nullopt)), records_);
    ASSERT_TRUE(claude.complete("Hi"));
    EXPECT_EQ(fake_.last_request().path, "/v1/messages");
    EXPECT_EQ(fake_.last_request().header("x-api-key"), "sk-claude");
    EXPECT_FALSE(last_body().contains("thinking"));  // thinking 2 asks for nothing

    // An empty stored base address is used as it is: nothing can be sent.
    UniversalProvider empty(config::make_shared_config(settings("Empty", fake_.chat_base())), records_);
    // The Config holds a working address here. If an empty stored address fell back to it, the
    // call would succeed, so the error shows that the record's value stands.
    EXPECT_EQ(empty.complete("Hi").error().kind(), LlmError::Kind::NetworkError);
    // The sending end is moved into the call, so no sender is left in this test. Once the failed
    // call has let go of it, recv() returns empty instead of waiting.
    auto [tx, rx] = bounded_channel<std::string>(4);
    EXPECT_EQ(empty.complete_stream("Hi", std::move(tx)).error().display(),
              "API Request Failed: Failed to clone req builder");
    EXPECT_FALSE(rx.recv());  // the queue closed
}

TEST_F(UniversalProviderTest, JsonAndEmbeddingsUseOnlyTheConfig) {
    // The roles are swapped compared with the tests above: the record points at port 1 and the
    // Config at the fake, so success means that the record was left out.
    store("Work", "http://127.0.0.1:1/v1", "work-model", 1, 1);
    fake_.set_answer("[1,2]");
    UniversalProvider llm(config::make_shared_config(settings("Work", fake_.chat_base())), records_);
    auto value = llm.complete_json("List");
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ(*value, Json::parse("[1,2]"));
    EXPECT_EQ(last_body()["model"], "config-model");
    EXPECT_EQ(fake_.last_request().header("authorization"), "Bearer sk-config");

    auto vector = llm.embed("abc");
    ASSERT_TRUE(vector);
    // 0.25, -0.5 and 1.0 have exact binary forms, so comparing the floats with == is sound.
    EXPECT_EQ(*vector, (std::vector<float>{0.25f, -0.5f, 1.0f}));
    EXPECT_EQ(fake_.last_request().path, "/v1/embeddings");

    // A Messages-style Config makes no request for an embedding.
    UniversalProvider claude(config::make_shared_config(settings("anthropic", fake_.messages_url())), records_);
    // Counted before the call, since this fixture's server has already served two requests; an
    // unchanged count shows that the vector was made locally.
    size_t before = fake_.requests().size();
    auto fallback = claude.embed("abc");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, mock_embedding("abc"));
    EXPECT_EQ(fake_.requests().size(), before);
}

// Each turn makes a provider of its own; their requests still go over one kept connection
// instead of a new one (against a hosted provider, a TLS handshake) each.
TEST_F(UniversalProviderTest, ProvidersOfTheProcessReuseItsKeptConnections) {
    FakeLlmServer fake(1000);
    auto shared = config::make_shared_config(settings("OpenRouter", fake.chat_base()));
    for (int turn = 0; turn < 3; ++turn) {
        // Built and destroyed inside the loop, so a connection that belonged to the provider
        // object would be gone by the next turn. Three turns with two calls each give the six
        // requests expected below.
        UniversalProvider llm(shared, records_);
        ASSERT_TRUE(llm.embed("Hi"));
        ASSERT_TRUE(llm.complete("Hi"));
    }
    auto requests = fake.requests();
    std::set<int> connections;
    // The port is the client's end as the server sees it. A connection keeps its port for life, so
    // the number of distinct ports tells how many connections were opened, here one for both
    // paths.
    for (const auto& r : requests) connections.insert(r.remote_port);
    EXPECT_EQ(requests.size(), 6u);
    EXPECT_EQ(connections.size(), 1u);
}

TEST_F(UniversalProviderTest, StreamsThroughTheStoredRecord) {
    store("Local", fake_.chat_base(), "local", 0, 1, "ollama");
    // With an empty provider name and no base address in the Config, the address, driver and model
    // have to come from the default record.
    UniversalProvider llm(config::make_shared_config(settings("", std::nullopt)), records_);
    // Nothing reads the queue until complete_stream has returned on this same thread, so the
    // capacity must exceed the number of pieces; a full queue could leave the call waiting for a
    // reader that never comes.
    auto [tx, rx] = bounded_channel<std::string>(100);
    ASSERT_TRUE(llm.complete_stream("Hi", std::move(tx)));
    std::string answer;
    while (auto piece = rx.recv()) answer += *piece;
    EXPECT_EQ(answer, "Hello");
    EXPECT_EQ(last_body()["model"], "local");
}

TEST_F(UniversalProviderTest, ReadsTheStoreAndTheVaultAfterReleasingTheConfigLock) {
    store("MyOpenAI", fake_.chat_base(), "mine-model", 0, 1);
    store_key("MyOpenAI", "sk-stored");
    // From now on the master key comes through a pipe: the call waits inside the vault
    // until this thread has written it.
    const auto key_file = temp_.home() / "master.key";
    // The key must be read, and the credential above encrypted, before the file gives way to the
    // pipe: afterwards an ordinary read of this path would wait for a writer.
    const std::string key = temp_.read(".tarvenix/master.key");
    std::filesystem::remove(key_file);
    ASSERT_EQ(::mkfifo(key_file.c_str(), 0600), 0);

    auto shared = config::make_shared_config(settings("MyOpenAI", "http://127.0.0.1:1/v1"));
    UniversalProvider llm(shared, records_);
    // Written by the call thread and read here only after join(), which orders the two accesses
    // without a lock.
    LlmResult<std::string> answer = "not called";
    std::thread call([&] { answer = llm.complete("Hi"); });

    int fd = -1;  // opens once the call has opened the key file
    for (int i = 0; i < 2000 && fd < 0; ++i) {
        // With O_NONBLOCK, opening a pipe for writing fails while no reader has it open, so
        // success means that the call is inside the key read. Without the flag a call that never
        // reads the key would hang the test; this way the loop gives up after 2000 tries of 5 ms,
        // about ten seconds.
        fd = ::open(key_file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(5ms);
    }
    std::atomic<bool> replaced = false;
    // The replacement runs on its own thread because it would block if the Config lock were held.
    // This thread then stays free to write the key and let everything finish.
    std::thread writer([&] {
        shared->replace(settings("MyOpenAI", "http://elsewhere"));  // needs the write lock
        replaced = true;
    });
    for (int i = 0; i < 2000 && !replaced; ++i) std::this_thread::sleep_for(5ms);
    // Taken before the key is written. Once the call moves on, the writer gets its lock in any
    // case, so a later look could not tell whether it had been kept waiting.
    const bool replaced_while_waiting = replaced;
    // No ASSERT before the joins: returning from the test with a joinable std::thread would end
    // the whole process. A missing descriptor is reported further down instead.
    if (fd >= 0) {
        EXPECT_EQ(::write(fd, key.data(), key.size()), static_cast<ssize_t>(key.size()));
        ::close(fd);
    }
    writer.join();
    call.join();
    ASSERT_GE(fd, 0) << "the call never read the key file";
    EXPECT_TRUE(replaced_while_waiting) << "the Config lock was held while the vault was read";
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(fake_.last_request().header("authorization"), "Bearer sk-stored");
}

TEST_F(UniversalProviderTest, HoldsTheConfigLockOnlyWhileChoosing) {
    Reply slow = Reply::json(R"({"choices":[{"message":{"content":"late"}}]})");
    // The answer is held back for 800 ms, far above the 300 ms allowed for the replacement, so a
    // lock kept during the request would show clearly.
    slow.delay = 800ms;
    fake_.http().on("POST", "/v1/chat/completions", slow);
    auto shared = config::make_shared_config(settings("openai", fake_.chat_base()));
    UniversalProvider llm(shared, records_);
    std::thread call([&] { EXPECT_EQ(llm.complete("Hi").value_or("failed"), "late"); });
    // Once the request has arrived, the provider has finished choosing. Timing the replacement
    // earlier could measure the short, permitted hold of the lock.
    ASSERT_TRUE(fake_.http().wait_for_requests(1, 2s));
    auto start = std::chrono::steady_clock::now();
    shared->replace(settings("openai", "http://elsewhere"));  // needs the write lock
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
    call.join();
}

}  // namespace
}  // namespace tarvenix::models
