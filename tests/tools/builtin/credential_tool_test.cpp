/*
 * Checks that stored credentials are given out only to permitted callers, and that a value given
 * out stays hidden from everyone but the model. Tests save enciphered rows in a test database and
 * call the tool with a credential name and, under _agent_context, the calling agent. Refusals are
 * told apart by their exact messages: unknown or malformed caller, name not found, access denied,
 * or a value that cannot be deciphered. The last test runs a whole agent turn with a scripted
 * model and searches each output for the value.
 */
#include "tools/builtin/credential_tool.h"

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "agent/agent_kit.h"
#include "agent/turn.h"
#include "common/secret_mask.h"
#include "config/paths.h"
#include "crypto/vault.h"
#include "db/credentials.h"
#include "db/db_fixture.h"
#include "fakes/fake_llm_provider.h"
#include "support/log_capture.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;

// The tool is built without arguments, so it shares with save() only the database and the master
// key at the configured path. A credential has to be saved before the tool is asked for it.
class CredentialToolTest : public db::testing::DbTest {
protected:
    // A credential holding `value`, enciphered under its name as the vault stores it.
    void save(std::string name, std::string value, std::string permitted, std::string created_by) {
        // The name goes into the encryption with the value and binds the two: the same ciphertext
        // stored under another name no longer deciphers, as the MOVED row further down shows.
        auto enciphered = crypto::encrypt_secret(config::master_key_path(), value, name);
        // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs
        // on. These macros also need a function that returns void.
        ASSERT_TRUE(enciphered);
        ASSERT_TRUE(db::save_credential({.id = "id-" + name,
                                         .name = name,
                                         .value_encrypted = *enciphered,
                                         .description = "",
                                         .permitted_agents = std::move(permitted),
                                         .created_by = std::move(created_by),
                                         .created_at = 1,
                                         .last_modified_by = "User",
                                         .last_modified_at = 1}));
    }
    // With nullopt the _agent_context key is left out altogether, which is not the same input as a
    // caller of JSON null. The caller is a Json value so that tests can also pass numbers and
    // null.
    static Json ask(std::string_view name, std::optional<Json> caller) {
        Json input = {{"name", name}};
        if (caller) input["_agent_context"] = *caller;
        return input;
    }

    RetrieveCredentialTool tool_;
};

TEST_F(CredentialToolTest, SchemaIsTheOneTheModelReads) {
    // The caller is not part of the schema: _agent_context is added by the runtime, and the model
    // is told only of the name.
    EXPECT_EQ(
        tool_.parameters().dump(),
        R"({"properties":{"name":{"description":"The exact uppercase name of the credential to fetch.","type":"string"}},"required":["name"],"type":"object"})");
}

// Who may read a credential: "*" or the caller's name in permitted_agents (a JSON array of
// texts, anything else counts as empty), or the caller as the credential's creator, where
// the operator's "User" is no agent's own. Every comparison is exact.
TEST_F(CredentialToolTest, PermissionMatrix) {
    struct Row {
        std::string name, permitted, created_by;
    };
    // BARE_STAR holds a plain * that is no JSON array, so it grants nothing. In MIXED_LIST the
    // number 5 voids the whole list, and Beta gets no access although it is named there.
    const Row rows[] = {
        {"EVERYONE", R"(["*"])", "User"},      {"LISTED", R"(["Beta"])", "Gamma"},
        {"BARE_STAR", "*", "Gamma"},           {"MIXED_LIST", R"(["Beta", 5])", "Gamma"},
        {"OPERATORS", "[]", "User"},           {"GRANTED_TO_USER", R"(["User"])", "User"},
        {"LOWER_CASE", R"(["beta"])", "User"},
    };
    // Each value repeats its credential's name, so an answer taken from the wrong row would not
    // match.
    for (const auto& r : rows) save(r.name, "value of " + r.name, r.permitted, r.created_by);

    struct Case {
        std::string credential, caller;
        bool allowed;
    };
    // For LISTED, Beta passes by the list and Gamma as creator, while Delta has neither and "beta"
    // differs in case. A caller named User is refused OPERATORS, which User created, but may read
    // GRANTED_TO_USER, because there the list itself names it.
    const Case cases[] = {
        {"EVERYONE", "Beta", true},          {"EVERYONE", "Alpha", true},   {"LISTED", "Beta", true},
        {"LISTED", "Gamma", true},  // the creator
        {"LISTED", "Delta", false},          {"LISTED", "beta", false},     {"BARE_STAR", "Gamma", true},
        {"BARE_STAR", "Beta", false},        {"MIXED_LIST", "Beta", false}, {"MIXED_LIST", "Gamma", true},
        {"OPERATORS", "User", false},        {"OPERATORS", "Alpha", false}, {"GRANTED_TO_USER", "User", true},
        {"GRANTED_TO_USER", "Alpha", false}, {"LOWER_CASE", "Beta", false},
    };
    for (const auto& c : cases) {
        auto answer = tool_.execute(ask(c.credential, c.caller));
        if (c.allowed) {
            ASSERT_TRUE(answer) << c.credential << " for " << c.caller << ": " << answer.error().message();
            EXPECT_EQ(*answer, "value of " + c.credential);
        } else {
            ASSERT_FALSE(answer) << c.credential << " for " << c.caller;
            EXPECT_EQ(answer.error().message(), "Access Denied: Agent '" + c.caller +
                                                    "' does not have permission to access credential '" + c.credential +
                                                    "'");
        }
    }
}

// A call the runtime did not mark with its caller is decided for nobody, not for Alpha; a
// caller that is no plain agent name is refused before the vault is read.
TEST_F(CredentialToolTest, RefusesWithoutACallerAndFindsOnlyTheExactName) {
    save("GITHUB_TOKEN", "ghp_secret", R"(["Alpha"])", "Alpha");
    struct Case {
        Json input;
        std::string error;
    };
    // An absent, numeric or null caller is unknown, while a text that breaks the naming rules gets
    // the message for the rule it breaks. Those rows ask for a credential that exists, so the
    // caller alone is the cause. The lower-case row has a permitted caller and fails on the name.
    // An input that is no object counts as having no name.
    const Case cases[] = {
        {ask("GITHUB_TOKEN", std::nullopt), std::string(kUnknownCaller)},
        {ask("GITHUB_TOKEN", Json(1)), std::string(kUnknownCaller)},
        {ask("GITHUB_TOKEN", Json(nullptr)), std::string(kUnknownCaller)},
        {ask("GITHUB_TOKEN", Json("../Alpha")), "Invalid characters in agent name"},
        {ask("GITHUB_TOKEN", Json("")), "Agent name cannot be empty"},
        {ask("github_token", Json("Alpha")), "Credential 'github_token' not found"},
        {Json{{"name", 5}, {"_agent_context", "Alpha"}}, "Missing 'name' argument"},
        {Json("GITHUB_TOKEN"), "Missing 'name' argument"},
    };
    for (const auto& c : cases) {
        auto answer = tool_.execute(c.input);
        ASSERT_FALSE(answer) << c.input.dump();
        EXPECT_EQ(answer.error().message(), c.error) << c.input.dump();
    }
    // The same row opens for Alpha, so the refusals above did not come from a credential that
    // could not be read.
    auto answer = tool_.execute(ask("GITHUB_TOKEN", Json("Alpha")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "ghp_secret");
}

TEST_F(CredentialToolTest, AValueThatCannotBeDecipheredIsTheVaultsError) {
    save("GOOD", "v", R"(["*"])", "User");
    auto stored = db::get_credential_by_name("GOOD");
    // The outer result tells whether the query worked, the inner optional whether a row was found;
    // both must hold before the double dereference below.
    ASSERT_TRUE(stored && *stored);
    // Each copy of the good row gets one fault: text that is not hex, or a ciphertext made for the
    // name GOOD. The list still holds "*", so Beta is permitted and the error comes from the
    // deciphering.
    auto bad_hex = **stored;
    bad_hex.id = "bad-hex";
    bad_hex.name = "BAD_HEX";
    bad_hex.value_encrypted = "zz";
    ASSERT_TRUE(db::save_credential(bad_hex));
    auto moved = **stored;  // enciphered under another name
    moved.id = "moved";
    moved.name = "MOVED";
    ASSERT_TRUE(db::save_credential(moved));

    auto hex = tool_.execute(ask("BAD_HEX", Json("Beta")));
    ASSERT_FALSE(hex);
    EXPECT_EQ(hex.error().message(), "Invalid hex encoding for encrypted secret");
    auto other = tool_.execute(ask("MOVED", Json("Beta")));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "Failed to decrypt secret: authentication failed");
}

// Through a real turn: the model gets the value, while the answer, the events, the log and
// the episode show only the mask.
TEST_F(CredentialToolTest, TheValueReachesOnlyTheModel) {
    save("API_TOKEN", "tok-9f8e7d", R"(["Beta"])", "User");
    auto llm = std::make_shared<testing::FakeLlmProvider>();
    // The model's two replies in order: a plan with one step that calls the tool, then a final
    // answer that repeats the value, so that the answer has something to mask.
    llm->then_text(
           R"([{"description":"fetch","tool_to_use":"retrieve_credential","tool_input":{"name":"API_TOKEN"},"expected_outcome":"value"}])")
        .then_text("Your token is tok-9f8e7d.");
    auto registry = testing::empty_registry();
    registry->register_tool(std::make_shared<RetrieveCredentialTool>());
    auto recorded = testing::RecordedBus::make();
    auto episodes = std::make_shared<testing::FakeEpisodes>();
    agent::Agent beta =
        agent::Agent("Beta", "d", "You are Beta.", llm, registry).with_event_bus(recorded.bus).with_episodes(episodes);
    // Without approval the planned step can run with nobody there to confirm it.
    beta.require_approval = false;
    beta.streaming = false;

    // Set up before the turn starts, so that the turn's log lines are caught.
    testing::LogCapture logs;
    auto answer = agent::process_message(beta, agent::AgentMessage("User", "Beta", "my token?"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "Your token is " + std::string(SECRET_MASK) + ".");

    auto prompts = llm->prompts();
    ASSERT_EQ(prompts.size(), 2u);
    // The second prompt is built after the tool has run, and it must carry the real value, or the
    // model could not use it.
    EXPECT_NE(prompts[1].text.find("[retrieve_credential] -> tok-9f8e7d\n"), std::string::npos);
    int executed = 0;
    for (const auto& e : recorded.events()) {
        EXPECT_EQ(e.serialize().find("tok-9f8e7d"), std::string::npos) << e.serialize();
        if (auto* t = std::get_if<events::Event::ToolExecuted>(&e.value)) {
            ++executed;
            EXPECT_EQ(t->output, SECRET_MASK);
            // The input is compared whole, so the _agent_context that the tool receives must not
            // appear in the event.
            EXPECT_EQ(t->input, (Json{{"name", "API_TOKEN"}}));
        }
    }
    // Without this count the checks inside the loop would also pass if no ToolExecuted event had
    // been published.
    EXPECT_EQ(executed, 1);
    EXPECT_EQ(logs.text().find("tok-9f8e7d"), std::string::npos) << logs.text();
    for (const auto& e : episodes->all()) EXPECT_EQ(e.outcome.find("tok-9f8e7d"), std::string::npos);
}

}  // namespace
}  // namespace tarvenix::tools
