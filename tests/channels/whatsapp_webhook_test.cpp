/*
 * Posts signed WhatsApp notifications through the route table and checks which messages become
 * runs, which answer a waiting approval question and which are dropped. SetUp saves two channels
 * with different numbers and app secrets, so a test can sign with the right or the wrong one. In
 * most tests the function that would start a run only stores it in runs_, which makes the result
 * readable as soon as the request returns. The last test uses the webhook's own way of starting a
 * turn, with fake servers for the model and the Cloud API.
 */
#include "channels/whatsapp_webhook.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/approval_kit.h"
#include "channels/chat_approvals.h"
#include "config/config.h"
#include "db/database.h"
#include "db/user_profile.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_llm_server.h"
#include "platform/env.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "web/router.h"
#include "web/web_kit.h"

namespace tarvenix::channels {
namespace {

using Json = nlohmann::json;
using tarvenix::testing::FakeHttpServer;
using tarvenix::testing::FakeLlmServer;
using tarvenix::testing::RecordedRequest;
using tarvenix::testing::Reply;
using web::testing::json_type;
using web::testing::make_request;

// The longest a test waits for requests to reach the fake Cloud API.
constexpr std::chrono::seconds kPatience{30};
constexpr std::string_view kSecretOne = "app-secret-one";
constexpr std::string_view kSecretTwo = "app-secret-two";

// Gives the header value for a body: "sha256=" and the HMAC-SHA256 of its exact bytes as 64
// lowercase hex digits. The signed string has to be the one posted, since writing the same JSON
// out differently changes the result.
std::string signature(std::string_view secret, std::string_view body) {
    // sodium_init returns 1 when it has already run, so only a negative value is a failure.
    EXPECT_GE(sodium_init(), 0);
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    // The one-call form in libsodium takes a key of fixed size, 32 bytes. These secrets have 14
    // characters, and the init, update and final calls accept any length.
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    crypto_auth_hmacsha256_final(&state, mac);
    // Two digits for each byte and one place for the closing zero that sodium_bin2hex writes, 65
    // in all.
    char hex[sizeof mac * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
    return std::string("sha256=") + hex;
}

struct Incoming {
    std::string id, from, text;
};

// A notification to the number `phone_number_id`, one change per entry of `changes`.
std::string notification(std::string_view phone_number_id, const std::vector<std::vector<Incoming>>& changes) {
    Json entry_changes = Json::array();
    for (const auto& messages : changes) {
        Json list = Json::array();
        for (const auto& m : messages) {
            list.push_back({{"id", m.id}, {"from", m.from}, {"type", "text"}, {"text", {{"body", m.text}}}});
        }
        entry_changes.push_back(
            {{"field", "messages"},
             {"value",
              {{"messaging_product", "whatsapp"},
               {"metadata", {{"display_phone_number", "15550000"}, {"phone_number_id", phone_number_id}}},
               {"messages", list}}}});
    }
    // The additional braces around the entry make "entry" an array that holds one object.
    return Json{{"object", "whatsapp_business_account"}, {"entry", {{{"id", "biz"}, {"changes", entry_changes}}}}}
        .dump();
}

std::string one_message(std::string_view id, std::string_view from = "4915", std::string_view text = "hello",
                        std::string_view phone_number_id = "555") {
    return notification(phone_number_id, {{{std::string(id), std::string(from), std::string(text)}}});
}

class WhatsAppWebhookTest : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override {
        // The database has to exist before channel() can save anything.
        ASSERT_TRUE(db::init_database());
        platform::env::set("TARVENIX_WHATSAPP_API_URL", cloud_.base_url());
        cloud_.on("POST", "/555/messages", Reply::json(R"({"messages":[{"id":"out"}]})"));
        // Two numbers with their own app secrets; the first lists one sender.
        channel(
            "wa1", "Alpha",
            R"({"phone_number_id":"555","allowed_senders":["4915"],"app_secret":")" + std::string(kSecretOne) + "\"}");
        channel(
            "wa2", "Beta",
            R"({"phone_number_id":"666","allowed_senders":["4915"],"app_secret":")" + std::string(kSecretTwo) + "\"}");
    }

    // Saved the way the channel form saves it: the app secret goes to the vault.
    void channel(std::string id, std::string agent, std::string config_json) {
        Json request{{"id", id},
                     {"name", id + " number"},
                     {"channel_type", "whatsapp"},
                     {"config_json", config_json},
                     {"assigned_agent", agent},
                     {"api_token", "token-of-" + id}};
        // Goes through the HTTP route and not straight to the database, so the channels are stored
        // as they are in use.
        auto saved = web::testing::call_route(state_, temp_.path(), "POST", "/api/channels", request.dump());
        ASSERT_EQ(saved.body, R"({"status":"ok"})");
    }

    // Signed with the first channel's secret, through the route table.
    web::Response post(const std::string& body) {
        return post_raw(body, {json_type(), {"X-Hub-Signature-256", signature(kSecretOne, body)}});
    }

    // Takes the headers as given, so a test can leave out or spoil the signature or the content
    // type.
    web::Response post_raw(const std::string& body, std::vector<web::Header> headers) {
        // The handler is replaced on a copy, which leaves state_ as the test set it up.
        web::AppState state = state_;
        state.whatsapp_webhook = [this](const web::AppState& s, web::Request& r) {
            // The third argument takes the place of starting a turn. It runs within the request,
            // so runs_ needs neither a lock nor a wait.
            return whatsapp_webhook(s, r, [this](const web::AppState&, WhatsAppRun run) { runs_.push_back(run); });
        };
        web::Router router(state, web::route_table(), web::StaticFiles(temp_.path()));
        auto request = make_request("POST", "/api/webhook/whatsapp", std::move(headers), body);
        return router.handle(request);
    }

    std::vector<std::string> run_texts() const {
        std::vector<std::string> out;
        for (const auto& run : runs_) out.push_back(run.text);
        return out;
    }

    FakeHttpServer cloud_;
    web::AppState state_ = web::testing::make_test_state();
    std::vector<WhatsAppRun> runs_;  // started on the test's own thread
};

TEST_F(WhatsAppWebhookTest, NothingInABodyCountsUnlessTheReceivingChannelsSecretSignedIt) {
    const std::string body = one_message("wamid.sig-ok");
    // Drops the seven characters of "sha256=".
    std::string signed_hex = signature(kSecretOne, body).substr(7);
    struct Case {
        std::string name;
        std::string body;
        std::vector<web::Header> headers;
        int status;
        size_t runs;
    };
    auto sig = [](std::string value) { return web::Header{"X-Hub-Signature-256", std::move(value)}; };
    const std::string other = one_message("wamid.sig-other");
    // The same broken body gives 401 unsigned and 400 signed, so a sender without the secret
    // learns nothing about how the body was read. A signature by the second channel is valid but
    // does not cover number 555: the delivery is accepted with 200 and nothing runs. The shortened
    // signature keeps 62 of its 64 digits.
    const Case cases[] = {
        {"no signature", body, {json_type()}, 401, 0},
        {"another secret", body, {json_type(), sig(signature("guess", body))}, 401, 0},
        {"the body changed after signing",
         one_message("wamid.sig-ok", "4915", "rm -rf"),
         {json_type(), sig(signature(kSecretOne, body))},
         401,
         0},
        {"no prefix", body, {json_type(), sig(signed_hex)}, 401, 0},
        {"cut short", body, {json_type(), sig("sha256=" + signed_hex.substr(0, 62))}, 401, 0},
        {"unsigned garbage", "{", {json_type()}, 401, 0},
        {"signed by the other number's channel", other, {json_type(), sig(signature(kSecretTwo, other))}, 200, 0},
        {"signed garbage", "{", {json_type(), sig(signature(kSecretOne, "{"))}, 400, 0},
        {"signed, not JSON typed", body, {sig(signature(kSecretOne, body))}, 415, 0},
        {"signed by its own channel", body, {json_type(), sig(signature(kSecretOne, body))}, 200, 1},
    };
    for (const auto& c : cases) {
        // Each case counts only its own runs. The last one repeats the message id of several
        // refused cases and still has to run, so a refused delivery must not mark its id as
        // handled.
        runs_.clear();
        auto answer = post_raw(c.body, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(runs_.size(), c.runs) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(answer.body, "") << c.name;
        }
    }
    // The last case's run is still here because clearing happens at the start of a round. Agent
    // and access token come from the channel that owns number 555.
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_EQ(runs_[0].sender, "4915");
    EXPECT_EQ(runs_[0].agent_name, "Alpha");
    EXPECT_EQ(runs_[0].phone_number_id, "555");
    EXPECT_EQ(runs_[0].access_token, "token-of-wa1");
}

TEST_F(WhatsAppWebhookTest, EveryMessageRunsOnceHoweverOftenItIsDelivered) {
    // Two changes in one delivery, with two messages and one. The runs have to follow the order of
    // the body across both.
    const std::string body = notification(
        "555", {{{"wamid.m1", "4915", "first"}, {"wamid.m2", "4915", "second"}}, {{"wamid.m3", "4915", "third"}}});
    ASSERT_EQ(post(body).status, 200);
    EXPECT_EQ(run_texts(), (std::vector<std::string>{"first", "second", "third"}));

    ASSERT_EQ(post(body).status, 200);  // the platform's retry of the same delivery
    // Repeats are found by message and not by delivery: m2 is already known and skipped, while m4
    // beside it is new and runs.
    const std::string mixed = notification("555", {{{"wamid.m2", "4915", "second"}, {"wamid.m4", "4915", "fourth"}}});
    ASSERT_EQ(post(mixed).status, 200);
    EXPECT_EQ(run_texts(), (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

TEST_F(WhatsAppWebhookTest, AnUnlistedSenderRunsNothingAndIsLoggedOnce) {
    tarvenix::testing::LogCapture logs;
    ASSERT_EQ(post(one_message("wamid.s1", "999")).status, 200);
    // The id is a new one, so this message is not dropped as a repeat. What keeps the second
    // warning away is that the sender has been reported before.
    ASSERT_EQ(post(one_message("wamid.s2", "999", "again")).status, 200);
    EXPECT_TRUE(runs_.empty());
    size_t warnings = 0;
    for (const auto& record : logs.records()) {
        if (record.level == spdlog::level::warn && record.message.find("999") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << logs.text();
}

// Ids are kept in the database, not in the process: the platform's redelivery after a restart
// finds what the run before it noted.
TEST_F(WhatsAppWebhookTest, AMessageHandledBeforeARestartRunsNothingWhenDeliveredAgain) {
    ASSERT_EQ(post(one_message("wamid.r1", "4915", "first")).status, 200);
    // Noting an id gives true the first time and false when it is already there. The fallback of
    // true makes a database error fail the check too. The key is made of the channel type, the
    // number id and the message id.
    EXPECT_FALSE(db::note_handled_message("whatsapp 555 wamid.r1").value_or(true)) << "the id was not kept";
    // As a run before a restart left it:
    ASSERT_TRUE(db::note_handled_message("whatsapp 555 wamid.r2").value_or(false));
    ASSERT_EQ(post(one_message("wamid.r2", "4915", "second")).status, 200);
    EXPECT_EQ(run_texts(), (std::vector<std::string>{"first"}));
}

TEST_F(WhatsAppWebhookTest, ThePendingQuestionIsAnsweredByTheNextTextFromTheNumberAsked) {
    // The question belongs to this sender and this number. The token is the one its message is
    // sent with.
    auto provider = make_chat_approval(state_, web::WhatsAppApprovalTarget{"4915", "555", "token-of-wa1"});
    ASSERT_NE(provider, nullptr);
    // Starts a new question on each call. The request blocks until it is answered, so Question
    // holds it while the test posts texts.
    auto ask = [&] {
        return testing::Question(state_, [&] {
            std::vector<std::string> tools = {"shell"};
            return provider->request_plan_approval("Alpha", "1. ls", tools);
        });
    };
    auto refused = ask();
    // The question has to be out before the answer is posted, because a text that finds no
    // question waiting runs as a message.
    ASSERT_TRUE(cloud_.wait_for_requests(1, kPatience));
    ASSERT_EQ(post(one_message("wamid.a1", "999", "yes")).status, 200);  // a stranger
    EXPECT_TRUE(refused.waiting());
    // Any text that does not approve counts as a refusal. It is used up as the answer and is not
    // also run as a message.
    ASSERT_EQ(post(one_message("wamid.a2", "4915", "what does it do?")).status, 200);
    EXPECT_FALSE(refused.get());
    EXPECT_TRUE(runs_.empty()) << "the answer started no run";

    auto approved = ask();
    // The count includes the first question, so 2 means that the second has been sent.
    ASSERT_TRUE(cloud_.wait_for_requests(2, kPatience));
    // Spaces around the word and its capital letter do not matter.
    ASSERT_EQ(post(one_message("wamid.a3", "4915", " Yes ")).status, 200);
    EXPECT_TRUE(approved.get());
    ASSERT_EQ(post(one_message("wamid.a4", "4915", "thanks")).status, 200);
    EXPECT_EQ(run_texts(), (std::vector<std::string>{"thanks"})) << "with no question waiting, a text is a message";
}

// The whole road: the webhook starts a turn, the plan is approved in the chat, the answer
// goes back to the number through the Cloud API.
TEST_F(WhatsAppWebhookTest, ASignedMessageRunsOneTurnWhoseAnswerGoesBackToTheChat) {
    FakeLlmServer llm;
    // The plan the model returns: one step that uses the calculator. The streamed pieces below are
    // the final answer, joined to "Done.".
    llm.set_answer(R"([{"description":"Add","tool_to_use":"calculator","tool_input":{"expression":"1+2"}}])");
    llm.set_stream({"Done", "."});
    auto config = config::Config::default_config();
    config.llm_provider = "ollama";
    config.llm_base_url = llm.chat_base();
    config.llm_model = "m";
    config.require_approval = true;
    config.assigned_channel = "wa1";
    ASSERT_TRUE(config::save_agent_config("Alpha", config));  // saving the channel gave Alpha a file of its own
    // The new state replaces the one from SetUp, so both handlers have to be set after this line.
    state_ = web::testing::make_test_state(config);
    state_.make_chat_approval = make_chat_approval;
    // Without a third argument the webhook starts real turns.
    state_.whatsapp_webhook = [](const web::AppState& s, web::Request& r) { return whatsapp_webhook(s, r); };

    auto deliver = [&](const std::string& body) {
        web::Router router(state_, web::route_table(), web::StaticFiles(temp_.path()));
        auto request = make_request("POST", "/api/webhook/whatsapp",
                                    {json_type(), {"X-Hub-Signature-256", signature(kSecretOne, body)}}, body);
        return router.handle(request).status;
    };
    // The call returns while the turn still waits for approval, so the turn cannot be running
    // inside the request. If it were, the approval below could not be posted.
    ASSERT_EQ(deliver(one_message("wamid.e1", "4915", "what is 1+2?")), 200);
    ASSERT_TRUE(cloud_.wait_for_requests(1, kPatience));
    auto question = Json::parse(cloud_.requests()[0].body);
    EXPECT_EQ(question["to"], "4915");
    // Only the opening is compared, up to the blank line before the plan.
    EXPECT_TRUE(question["text"]["body"].get<std::string>().starts_with(
        "Agent 'Alpha' wants to run plan using tools: calculator\n\n"));

    ASSERT_EQ(deliver(one_message("wamid.e2", "4915", "APPROVE")), 200);
    ASSERT_TRUE(cloud_.wait_for_requests(2, kPatience));
    auto sent = cloud_.requests();
    // Exactly two messages leave: the question and the answer. The approving text gets no reply of
    // its own.
    ASSERT_EQ(sent.size(), 2u);
    auto reply = Json::parse(sent[1].body);
    EXPECT_EQ(reply["to"], "4915");
    EXPECT_EQ(reply["text"]["body"], "Done.");
    // The answer is sent with the access token of the channel that received the message.
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer token-of-wa1");
}

}  // namespace
}  // namespace tarvenix::channels
