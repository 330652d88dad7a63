/*
 * Tests the channel routes by saving, listing and deleting channels over in-process requests, then
 * reading the channel rows, the credential store and the agents' files directly, since the API
 * masks what it shows. A save spreads over those three places: the token and the app secret go to
 * the credential store, the rest to the row, and the claimed channel id to the agent's
 * configuration. The tests check that the places agree after a success and stay untouched after a
 * refusal. The last tests cover the WhatsApp verification request, including the growing delay for
 * a peer that keeps guessing.
 */
#include "web/routes/channel_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/secret_mask.h"
#include "config/config.h"
#include "config/paths.h"
#include "db/channels.h"
#include "db/credentials.h"
#include "db/database.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "web/web_kit.h"
#include "support/secret_mask_text.h"

namespace tarvenix::web {
namespace {

using testing::database_bytes;

using tarvenix::testing::kMask;

// A JSON text as a JSON string member.
std::string quoted(std::string_view text) {
    // Only quotes and backslashes are escaped, which is enough for the one-line texts used here; a
    // control character would give invalid JSON. {"x": 1} becomes "{\"x\": 1}".
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

// An absent agent or token leaves the member out altogether, while an empty string sends it empty;
// the routes treat the two differently for tokens. Id, agent and token are inserted without
// escaping, so any JSON escapes in them are the caller's. The name is derived from the id, which
// gives different ids different credential names.
std::string channel_body(std::string_view id, std::string_view type, std::string_view config_json,
                         std::optional<std::string_view> agent, std::optional<std::string_view> token) {
    std::string body = fmt::format(R"({{"id":"{}","name":"Chan {}","channel_type":"{}","config_json":{})", id, id, type,
                                   quoted(config_json));
    if (agent) body += fmt::format(R"(,"assigned_agent":"{}")", *agent);
    if (token) body += fmt::format(R"(,"api_token":"{}")", *token);
    return body + "}";
}

class ChannelRoutes : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(db::init_database()); }

    Response call(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) {
        return testing::call_route(state_, temp_.path() / "static", std::move(method), path, std::move(body));
    }
    // Drops the HTTP status, so tests that use it judge a save by its JSON text alone.
    std::string save(const std::string& body) { return call("POST", "/api/channels", body).body; }
    // Folds a failed lookup and a missing row into nullopt, so callers need to unwrap only once.
    static std::optional<db::ChannelRecord> row(std::string_view id) {
        auto found = db::get_channel(id);
        return found ? *found : std::nullopt;
    }
    // Keeps three outcomes apart: nullopt when no credential is found, "(unreadable)" when one
    // exists but cannot be deciphered, and otherwise the clear text, which may be empty.
    static std::optional<std::string> secret(const std::string& credential_id) {
        auto found = db::find_credential(credential_id);
        if (!found || !*found) return std::nullopt;
        return db::reveal(**found).value_or("(unreadable)");
    }
    // The values go into the query string as they are, so a caller that needs a blank or other
    // special character passes it percent-encoded.
    Response verify(std::string_view mode, std::string_view challenge, std::string_view token) {
        return call("GET", fmt::format("/api/webhook/whatsapp?hub.mode={}&hub.challenge={}&hub.verify_token={}", mode,
                                       challenge, token));
    }

    AppState state_ = testing::make_test_state();
};

// The two secrets in this document take different ways: the app secret is moved to the credential
// store, whereas the verify token stays in the row's config_json.
constexpr std::string_view kWhatsAppConfig =
    R"({"phone_number_id":"123","verify_token":"vt-5d1c","app_secret":"as-clear-93ab"})";

TEST_F(ChannelRoutes, ListMasksTheTokenVerifyTokenAndAppSecret) {
    EXPECT_EQ(call("GET", "/api/channels").body, "[]");
    // The telegram configuration is listed exactly as sent, with its inner blank, while the
    // WhatsApp one is rewritten with sorted keys.
    ASSERT_EQ(save(channel_body("tg1", "telegram", R"({"x": 1})", "Alpha", "tok-clear-1f")), R"({"status":"ok"})");
    ASSERT_EQ(save(channel_body("WA1", "whatsapp", kWhatsAppConfig, std::nullopt, std::nullopt)), R"({"status":"ok"})");

    Response list = call("GET", "/api/channels");
    EXPECT_EQ(list.status, 200);
    // Doubled braces are literal ones in the format string and {0} is the mask. WA1 was saved
    // without a token and still lists a masked one, so the mask does not prove that a token is
    // stored. Its app secret is shown masked although the row itself does not hold it.
    EXPECT_EQ(list.body,
              fmt::format(R"([{{"id":"tg1","name":"Chan tg1","channel_type":"telegram","config_json":"{{\"x\": 1}}",)"
                          R"("assigned_agent":"Alpha","api_token":"{0}"}},)"
                          R"({{"id":"WA1","name":"Chan WA1","channel_type":"whatsapp",)"
                          R"("config_json":"{{\"app_secret\":\"{0}\",\"phone_number_id\":\"123\",)"
                          R"(\"verify_token\":\"{0}\"}}","assigned_agent":null,"api_token":"{0}"}}])",
                          kMask));
}

TEST_F(ChannelRoutes, SecretsGoEncipheredIntoTheVaultAndNeverIntoTheRow) {
    ASSERT_EQ(save(channel_body("WA1", "whatsapp", kWhatsAppConfig, std::nullopt, "tok-clear-1f")),
              R"({"status":"ok"})");
    EXPECT_EQ(row("WA1")->config_json, R"({"phone_number_id":"123","verify_token":"vt-5d1c"})");
    // Credential ids are built from the lower-cased channel id, so WA1 leads to channel_wa1_token.
    EXPECT_EQ(secret("channel_wa1_token"), "tok-clear-1f");
    EXPECT_EQ(secret("channel_wa1_app_secret"), "as-clear-93ab");
    auto token = db::find_credential("channel_wa1_token");
    EXPECT_EQ(token->value().name, "Channel Token: Chan WA1");
    EXPECT_EQ(token->value().description, "API Token/Access Key for Channel Chan WA1");
    // Searches the raw database contents and not just the columns, so a secret written in clear to
    // any table would be found. The verify token is not in the list because the row keeps it
    // readable.
    std::string bytes = database_bytes();
    for (std::string_view clear : {"tok-clear-1f", "as-clear-93ab"}) {
        EXPECT_EQ(bytes.find(clear), std::string::npos) << clear << " reached the database file";
    }

    // Ids that differ in case share the token.
    ASSERT_EQ(save(channel_body("wa1", "whatsapp", "{}", std::nullopt, "")), R"({"status":"ok"})");
    // An empty token replaces the stored one. Only leaving the member out keeps it.
    EXPECT_EQ(secret("channel_wa1_token"), "");
}

TEST_F(ChannelRoutes, TheListSavedBackKeepsEveryStoredSecret) {
    ASSERT_EQ(save(channel_body("WA1", "whatsapp", kWhatsAppConfig, "Nova", "tok-clear-1f")), R"({"status":"ok"})");
    std::string listed = call("GET", "/api/channels").body;
    ASSERT_TRUE(listed.starts_with("[") && listed.ends_with("]"));
    // With a single channel stored, cutting off the outer brackets leaves one object, which is
    // already a valid save body with every secret masked.
    ASSERT_EQ(save(listed.substr(1, listed.size() - 2)), R"({"status":"ok"})");

    // The masked verify token was swapped back for the stored one before the row was written;
    // otherwise the mask would now be the token and the verification below would fail.
    EXPECT_EQ(row("WA1")->config_json, R"({"phone_number_id":"123","verify_token":"vt-5d1c"})");
    EXPECT_EQ(row("WA1")->assigned_agent, "Nova");
    EXPECT_EQ(secret("channel_wa1_token"), "tok-clear-1f");
    EXPECT_EQ(secret("channel_wa1_app_secret"), "as-clear-93ab");
    EXPECT_EQ(verify("subscribe", "ch", "vt-5d1c").status, 200);

    // An absent token and app secret leave the vault as it is.
    ASSERT_EQ(save(channel_body("WA1", "whatsapp", R"({"phone_number_id":"9"})", "Nova", std::nullopt)),
              R"({"status":"ok"})");
    // A missing app secret in the new config_json is treated like a missing token: no change to
    // the store, in contrast to the empty token above.
    EXPECT_EQ(secret("channel_wa1_token"), "tok-clear-1f");
    EXPECT_EQ(secret("channel_wa1_app_secret"), "as-clear-93ab");
}

TEST_F(ChannelRoutes, AMaskWithNothingStoredIsRefusedAndWritesNothing) {
    // In the second case the token and the app secret are fine and only the verify token is
    // masked. That nothing at all is stored shows the whole request is checked before the first
    // write.
    struct Case {
        std::string config_json;
        std::optional<std::string_view> token;
        std::string want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"{}", kMask, R"({"error":"Cannot save masked value for new channel token"})"},
             {fmt::format(R"({{"verify_token":"{}","app_secret":"as-new"}})", kMask), "tok",
              R"({"error":"Cannot save masked value for new channel verify token"})"},
         }) {
        EXPECT_EQ(save(channel_body("New", "whatsapp", c.config_json, "Nova", c.token)), c.want);
        EXPECT_FALSE(row("New"));
        EXPECT_TRUE(db::list_credentials()->empty());
        // If no configuration can be loaded for Nova, a default Config stands in, which has no
        // assigned channel.
        EXPECT_FALSE(config::load_agent_config_strict("Nova").value_or(config::Config{}).assigned_channel);
    }
}

TEST_F(ChannelRoutes, OneChannelPerAgent) {
    // The backslash and t reach the JSON as an escape and are parsed into a tab, so the agent's
    // name is trimmed of tabs as well as blanks.
    ASSERT_EQ(save(channel_body("A", "telegram", "{}", " \\tAlpha  ", "t")), R"({"status":"ok"})");
    EXPECT_EQ(row("A")->assigned_agent, "Alpha");
    EXPECT_EQ(config::load_agent_config_strict("Alpha")->assigned_channel, "A");

    struct Case {
        std::string id;
        std::optional<std::string_view> agent;
        std::string want;
    };
    // The cases run in order against the same rows. B is refused while A holds Alpha, A may claim
    // Alpha again because the claim is its own, and a blank agent is stored as none.
    for (const auto& c : std::initializer_list<Case>{
             {"B", "Alpha", R"({"error":"Agent 'Alpha' is already assigned to another channel."})"},
             {"B", "../x", R"({"error":"Invalid characters in agent name"})"},
             {"B", "a.b", R"({"error":"Invalid characters in agent name"})"},
             {"A", "Alpha", R"({"status":"ok"})"},
             {"B", "   ", R"({"status":"ok"})"},
             {"C", std::nullopt, R"({"status":"ok"})"},
         }) {
        EXPECT_EQ(save(channel_body(c.id, "telegram", "{}", c.agent, std::nullopt)), c.want)
            << c.id << " " << c.agent.value_or("(none)");
    }
    EXPECT_EQ(row("A")->assigned_agent, "Alpha");
    EXPECT_EQ(row("B")->assigned_agent, std::nullopt);
    EXPECT_EQ(row("C")->assigned_agent, std::nullopt);

    // Moving A to Nova leaves Alpha's file as it was.
    ASSERT_EQ(save(channel_body("A", "telegram", "{}", "Nova", std::nullopt)), R"({"status":"ok"})");
    // The row moves and Nova's file is updated, so for a while two agents' files name channel A
    // while the row names only Nova.
    EXPECT_EQ(config::load_agent_config_strict("Nova")->assigned_channel, "A");
    EXPECT_EQ(config::load_agent_config_strict("Alpha")->assigned_channel, "A");
}

TEST_F(ChannelRoutes, ATokenNeverReplacesAnotherChannelsTokenOfTheSameName) {
    // Writes its own body because channel_body puts the id into the name, and here two channels
    // must share one name to make their credential names collide.
    auto named = [](std::string_view id, std::string_view token) {
        return fmt::format(
            R"({{"id":"{}","name":"Support","channel_type":"telegram","config_json":"{{}}","api_token":"{}"}})", id,
            token);
    };
    ASSERT_EQ(save(named("A", "tok-a")), R"({"status":"ok"})");
    EXPECT_EQ(save(named("B", "tok-b")),
              R"({"error":"Failed to save channel credentials: the name 'Channel Token: Support' is taken by another )"
              R"(credential; give this channel another name."})");
    // The collision has to stop the save before B's row is written, or a channel without its token
    // would remain.
    EXPECT_EQ(db::get_channel("B").value(), std::nullopt);
    auto token_of_a = [] {
        auto stored = db::find_credential(db::channel_token_id("A")).value();
        return stored ? db::reveal(*stored).value() : "none";
    };
    // A's token is read back after B's refused save to show that the collision did not overwrite
    // it.
    EXPECT_EQ(token_of_a(), "tok-a");
    EXPECT_EQ(save(named("A", "tok-a2")), R"({"status":"ok"})") << "its own token is replaced";
    EXPECT_EQ(token_of_a(), "tok-a2");
}

TEST_F(ChannelRoutes, AnUnreadableChannelListRefusesTheSave) {
    ASSERT_EQ(save(channel_body("A", "telegram", "{}", "Alpha", "t")), R"({"status":"ok"})");
    {
        // The inner scope lets go of this handle before the route is called.
        auto db = db::open_database();
        ASSERT_TRUE(db);
        // The row is inserted by plain SQL because its last_updated cannot be parsed as a time,
        // which makes reading the list of channels fail.
        ASSERT_TRUE(
            db->execute("INSERT INTO channels (id, name, channel_type, config_json, assigned_agent, last_updated) "
                        "VALUES ('bad', 'n', 'telegram', '{}', NULL, 'not a time')"));
    }
    // B asks for the agent that A already holds. Without a readable list that conflict cannot be
    // seen, so the save is refused and not treated as if no other channel existed.
    std::string answer = save(channel_body("B", "telegram", "{}", "Alpha", "t2"));
    EXPECT_TRUE(answer.starts_with(R"({"error":"Failed to list channels: )")) << answer;
    EXPECT_EQ(row("A")->assigned_agent, "Alpha") << "the other channel's row survives";
    EXPECT_FALSE(row("B"));
    EXPECT_FALSE(secret("channel_b_token"));
}

TEST_F(ChannelRoutes, DeleteRemovesSecretsAndTheAgentsChannel) {
    ASSERT_EQ(save(channel_body("WA1", "whatsapp", kWhatsAppConfig, "Nova", "tok")), R"({"status":"ok"})");
    ASSERT_EQ(config::load_agent_config_strict("Nova")->assigned_channel, "WA1");
    // Secrets are found by the lower-cased id but the row by the exact one. Deleting "wa1"
    // therefore empties the store for WA1 and leaves its row, and the answer is still ok.
    EXPECT_EQ(call("DELETE", "/api/channels/wa1").body, R"({"status":"ok"})") << "the secrets go by lower-case id";
    EXPECT_FALSE(secret("channel_wa1_token"));
    EXPECT_FALSE(secret("channel_wa1_app_secret"));
    EXPECT_TRUE(row("WA1"));

    EXPECT_EQ(call("DELETE", "/api/channels/WA1").body, R"({"status":"ok"})");
    EXPECT_FALSE(row("WA1"));
    // Deleting the channel also clears it from the file of the agent named in its row.
    EXPECT_EQ(config::load_agent_config_strict("Nova")->assigned_channel, std::nullopt);
    // An unknown id is answered like a successful delete, so a repeated delete does no harm.
    EXPECT_EQ(call("DELETE", "/api/channels/never").body, R"({"status":"ok"})");
}

TEST_F(ChannelRoutes, WhatsAppVerificationNeedsTheModeAndAChannelsToken) {
    EXPECT_EQ(verify("subscribe", "c", "vt-5d1c").status, 403) << "no channel has a verify token";
    // Sets up channels that must not take part in the match: one of another type, one with an
    // empty verify token and, after the real one, one whose configuration is not JSON. None of
    // them may keep WA1 from verifying.
    ASSERT_EQ(save(channel_body("tg", "telegram", R"({"verify_token":"tg-vt"})", std::nullopt, std::nullopt)),
              R"({"status":"ok"})");
    ASSERT_EQ(save(channel_body("empty", "whatsapp", R"({"verify_token":""})", std::nullopt, std::nullopt)),
              R"({"status":"ok"})");
    ASSERT_EQ(save(channel_body("WA1", "whatsapp", kWhatsAppConfig, std::nullopt, std::nullopt)), R"({"status":"ok"})");
    ASSERT_EQ(save(channel_body("junk", "whatsapp", "not json", std::nullopt, std::nullopt)), R"({"status":"ok"})");

    struct Case {
        std::string mode, challenge, token;
        int status;
        std::string body;
    };
    // On success the decoded challenge is the whole body, even when it is empty. The mode is
    // compared with case, and a token one character short or one too long fails like any other.
    // The empty token must not match the channel that stores an empty one, nor may "tg-vt" match
    // the telegram channel.
    for (const auto& c : std::initializer_list<Case>{
             {"subscribe", "1158201444", "vt-5d1c", 200, "1158201444"},
             {"subscribe", "", "vt-5d1c", 200, ""},
             {"subscribe", "a%20b", "vt-5d1c", 200, "a b"},
             {"Subscribe", "c", "vt-5d1c", 403, "Verification failed"},
             {"unsubscribe", "c", "vt-5d1c", 403, "Verification failed"},
             {"subscribe", "c", "vt-5d1", 403, "Verification failed"},
             {"subscribe", "c", "vt-5d1cx", 403, "Verification failed"},
             {"subscribe", "c", "", 403, "Verification failed"},
             {"subscribe", "c", "tg-vt", 403, "Verification failed"},
             {"subscribe", "c", "%E2%80%A2%E2%80%A2%E2%80%A2%E2%80%A2%E2%80%A2%E2%80%A2%E2%80%A2%E2%80%A2", 403,
              "Verification failed"},
         }) {
        Response r = verify(c.mode, c.challenge, c.token);
        EXPECT_EQ(r.status, c.status) << c.mode << " " << c.token;
        EXPECT_EQ(r.body, c.body) << c.mode << " " << c.token;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
}

// The route passes the password gate, so it slows a guesser of the verify token itself, as
// the gate slows one of the password.
TEST_F(ChannelRoutes, WhatsAppVerifyTokenGuessingIsSlowedPerPeer) {
    tarvenix::testing::LogCapture capture;
    ASSERT_EQ(save(channel_body("WA1", "whatsapp", kWhatsAppConfig, std::nullopt, std::nullopt)), R"({"status":"ok"})");
    // The clock is a shared time point that starts at its epoch and moves only when the test
    // advances it, so the waits are exact and need no sleeping.
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    // The counter is replaced before the router is built from state_. It lets ten failures per
    // peer go by before it slows the next ones.
    state_.verify_guesses = std::make_shared<GuessCounter>(
        GuessThrottle{.free_failures = 10, .now = [clock] { return *clock; }}, "WhatsApp verify tokens");
    Router router(state_, route_table(), StaticFiles(temp_.path() / "static"));
    // Goes to the router directly because the helper above has no way to set the peer address that
    // the failures are counted by.
    auto verify_from = [&](std::string peer, std::string_view token) {
        Request r = testing::make_request(
            "GET", fmt::format("/api/webhook/whatsapp?hub.mode=subscribe&hub.challenge=ch&hub.verify_token={}", token));
        r.peer = std::move(peer);
        return router.handle(r);
    };
    const std::string guesser = "192.168.1.50";
    for (int i = 0; i < 10; ++i) EXPECT_EQ(verify_from(guesser, "guess" + std::to_string(i)).status, 403) << i;
    // The first ten wrong tokens were plain 403 answers; the eleventh is the first to be told to
    // wait, for one second.
    Response slowed = verify_from(guesser, "guess10");
    EXPECT_EQ(slowed.status, 429);
    EXPECT_EQ(slowed.header("Retry-After"), "1");
    EXPECT_EQ(slowed.body, "Too many failed verifications. Try again later.");
    // While it waits even the right token is not compared; another peer verifies.
    EXPECT_EQ(verify_from(guesser, "vt-5d1c").status, 429);
    // Failures are kept per peer, so one guesser cannot lock out the others.
    EXPECT_EQ(verify_from("127.0.0.1", "vt-5d1c").body, "ch");
    *clock += std::chrono::seconds(1);
    // Once the first second has passed, another wrong token brings a wait twice as long. After
    // those two seconds the right token is compared again and accepted.
    EXPECT_EQ(verify_from(guesser, "again").header("Retry-After"), "2");
    *clock += std::chrono::seconds(2);
    EXPECT_EQ(verify_from(guesser, "vt-5d1c").body, "ch");

    EXPECT_TRUE(capture.contains(spdlog::level::err,
                                 "Too many failed WhatsApp verify tokens from 192.168.1.50; its "
                                 "further attempts are slowed"))
        << capture.text();
    // Neither the right token nor a guessed one may reach the log. All the first eleven guesses
    // begin with "guess", so one search covers them.
    EXPECT_EQ(capture.text().find("vt-5d1c"), std::string::npos);
    EXPECT_EQ(capture.text().find("guess"), std::string::npos);
}

}  // namespace
}  // namespace tarvenix::web
