/*
 * Checks how chat runs are started and what they leave behind: where approvals are asked, which
 * events and episodes a run produces, how many runs go at once, and what is refused before a run
 * begins. Each test has its own temporary home and database, and a fake model server stands in for
 * the model where one is needed. run_chat is called for its finished result, while run_agent_chat
 * hands back a run whose answer is collected later.
 */
#include "web/chat_runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "db/channels.h"
#include "db/credentials.h"
#include "db/database.h"
#include "fakes/fake_llm_server.h"
#include "memory/episode_log.h"
#include "support/temp_home.h"
#include "web/web_kit.h"

namespace tarvenix::web {
namespace {

using tarvenix::testing::FakeLlmServer;

class ChatRunnerTest : public tarvenix::testing::TempHomeTest {
protected:
    // The channels, credentials and episodes used below live in this database, so it must exist
    // before a test body starts.
    void SetUp() override { ASSERT_TRUE(db::init_database()); }

    // Saves a channel bound to an agent and, if a token is given, its credential. No token leaves
    // the credential out altogether, while an empty one is stored as such; the tests need both
    // cases.
    static void channel(std::string id, std::string type, std::string agent, std::string config_json,
                        std::optional<std::string> token) {
        ASSERT_TRUE(db::save_channel({id, id + " bot", type, config_json, agent, 0}));
        if (!token) return;
        auto credential = db::channel_token_credential(id, id + " bot", *token);
        ASSERT_TRUE(credential);
        ASSERT_TRUE(db::save_credential(*credential));
    }
};

TEST_F(ChatRunnerTest, ChatSessionsApproveInTheAgentsOwnChannelWhenItIsUsable) {
    channel("TgBot", "telegram", "Tele", "{}", "tg-token");  // capitals: the token is looked up in lower case
    channel("tg2", "telegram", "NoToken", "{}", std::nullopt);
    channel("tg3", "telegram", "EmptyToken", "{}", "");
    channel("wa1", "whatsapp", "Wa", R"({"phone_number_id":"123"})", "wa-token");
    channel("wa2", "whatsapp", "WaNumber", R"({"phone_number_id":5})", "wa-token");
    channel("wa3", "whatsapp", "WaBroken", "not json", "wa-token");
    channel("wa4", "whatsapp", "WaEmpty", "{}", "wa-token");

    using Target = ChatApprovalTarget;
    auto telegram = [](std::int64_t id) { return Target(TelegramApprovalTarget{"tg-token", id}); };
    auto whatsapp = [](std::string to) { return Target(WhatsAppApprovalTarget{std::move(to), "123", "wa-token"}); };
    struct Case {
        std::string_view agent;
        std::optional<std::string> session;
        Target want;
    };
    // An empty target means that no channel is used. The prefix must match the type of the agent's
    // own channel, letter case included, and is removed as often as it repeats:
    // telegram_telegram_5 gives 5. The rest must be a whole 64-bit number with at most one sign,
    // so +-5, 12x and the twenty nines fail. A WhatsApp recipient is plain text and may even be
    // empty, but phone_number_id must be a JSON string, so the number 5 gives no target.
    const Case cases[] = {
        {"Tele", std::nullopt, {}},
        {"Tele", "web_default", {}},
        {"Tele", "telegram_42", telegram(42)},
        {"Tele", "telegram_-42", telegram(-42)},
        {"Tele", "telegram_+7", telegram(7)},
        {"Tele", "telegram_telegram_5", telegram(5)},
        {"Tele", "telegram_", {}},
        {"Tele", "telegram_abc", {}},
        {"Tele", "telegram_+-5", {}},
        {"Tele", "telegram_12x", {}},
        {"Tele", "telegram_99999999999999999999", {}},
        {"Tele", "Telegram_42", {}},
        {"Tele", "whatsapp_1", {}},
        {"Wa", "telegram_42", {}},
        {"Nobody", "telegram_42", {}},
        {"NoToken", "telegram_1", {}},
        {"EmptyToken", "telegram_1", {}},
        {"Wa", "whatsapp_4915", whatsapp("4915")},
        {"Wa", "whatsapp_whatsapp_55", whatsapp("55")},
        {"Wa", "whatsapp_", whatsapp("")},
        {"WaNumber", "whatsapp_1", {}},
        {"WaBroken", "whatsapp_1", {}},
        {"WaEmpty", "whatsapp_1", {}},
    };
    for (const auto& c : cases) {
        auto got = chat_approval_target(c.agent, c.session);
        // Compares which kind of target came back before its contents. If the kinds differ,
        // std::get below throws, which also fails the test.
        EXPECT_EQ(got.index(), c.want.index()) << c.agent << " " << c.session.value_or("(none)");
        if (auto* t = std::get_if<TelegramApprovalTarget>(&got)) {
            EXPECT_EQ(t->bot_token, std::get<TelegramApprovalTarget>(c.want).bot_token);
            EXPECT_EQ(t->chat_id, std::get<TelegramApprovalTarget>(c.want).chat_id) << *c.session;
        }
        if (auto* w = std::get_if<WhatsAppApprovalTarget>(&got)) {
            const auto& want = std::get<WhatsAppApprovalTarget>(c.want);
            EXPECT_EQ(w->recipient, want.recipient) << *c.session;
            EXPECT_EQ(w->phone_number_id, want.phone_number_id);
            EXPECT_EQ(w->access_token, want.access_token);
        }
    }
}

// The daemon's switch decides approvals, whatever the agent's own file says; the answer always
// streams, whatever `streaming` says.
TEST_F(ChatRunnerTest, TheDaemonsApprovalSwitchAndAStreamedAnswerHoldForEveryRun) {
    FakeLlmServer llm;
    // The plan has a single calculator step, which accounts for the one ToolExecuted event.
    llm.set_answer(R"([{"description":"Add","tool_to_use":"calculator","tool_input":{"expression":"1+2"}}])");
    // Two pieces of the answer, hence two TaskProgress events although streaming is off in the
    // agent's configuration.
    llm.set_stream({"Th", "ree"});
    auto own = config::Config::default_config();
    own.llm_provider = "ollama";
    own.llm_base_url = llm.chat_base();
    own.llm_model = "m";
    own.streaming = false;
    own.require_approval = true;
    // Differs from the agent's configuration in the approval switch alone, so the run can succeed
    // only if this value is the one that counts.
    auto daemon = own;
    daemon.require_approval = false;
    auto state = testing::make_test_state(daemon);
    // Subscribed before the run, because a receiver gets only what is sent after it exists.
    auto events = state.event_tx.subscribe();

    ASSERT_TRUE(run_chat(state, "Beta", own, "add", "s9"));  // no approval provider: asking would refuse

    std::vector<std::string> names;
    // The run is over by now and its events are already queued, so a wait of zero is enough to
    // drain them all.
    for (;;) {
        auto item = events.recv_for(std::chrono::milliseconds(0));
        if (item.status != RecvStatus::Value) break;
        names.push_back(std::string(item.value->variant_name()));
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"TaskStart", "ToolExecuted", "TaskProgress", "TaskProgress", "TaskEnd"}));
    // Up to five episodes are asked for and one is found: the run was recorded once, under the
    // agent and session it was given.
    auto episodes = memory::SqliteEpisodeStore().recent_episodes("Beta", "s9", 5);
    ASSERT_TRUE(episodes);
    ASSERT_EQ(episodes->size(), 1u);
}

// A burst of messages against a model that answers nothing yet: only so many runs go at once,
// each with its own request to the model, and the rest wait their turn; once the model
// answers, every message gets its answer.
TEST_F(ChatRunnerTest, ABurstOfMessagesRunsAFewAtATimeAndEveryOneIsAnswered) {
    constexpr std::size_t kAtOnce = kChatRunsAtOnce;
    FakeLlmServer llm;
    std::mutex mutex;
    std::condition_variable changed;
    bool answering = false;      // guarded by mutex
    std::size_t held_plans = 0;  // guarded by mutex: chat requests waiting for the model
    // Each request is counted and then held until the test lets the model answer. The lock is
    // released while waiting, so further requests can still come in and be counted.
    llm.http().on("POST", "/v1/chat/completions", [&](const tarvenix::testing::RecordedRequest& r) {
        {
            std::unique_lock lock(mutex);
            ++held_plans;
            changed.notify_all();
            changed.wait(lock, [&] { return answering; });
        }
        // A streaming request asks for the final answer. Any other chat request is answered with
        // an empty plan, so the run goes on without calling a tool.
        if (r.body.find("\"stream\":true") != std::string::npos) {
            tarvenix::testing::Reply stream;
            stream.content_type = "text/event-stream";
            stream.pieces = FakeLlmServer::chat_events({"answered"});
            return stream;
        }
        return tarvenix::testing::Reply::json(
            R"({"choices":[{"index":0,"message":{"role":"assistant","content":"[]"},"finish_reason":"stop"}]})");
    });
    // Written before the state is made and the runs start, so that they talk to the fake server.
    // Approval is off because nothing here could grant it.
    temp_.write(".tarvenix/config.toml",
                "llm_provider = \"ollama\"\nllm_api_key = \"\"\nllm_model = \"m\"\nllm_base_url = \"" +
                    llm.chat_base() +
                    "\"\nstreaming = true\nsearch_provider = \"duckduckgo\"\nsearch_api_key = \"\"\n"
                    "require_approval = false\n");
    auto state = testing::make_test_state();
    std::vector<ChatRun> runs;
    // Three times as many messages as may run at once, each in its own session. Starting a run
    // must not wait for its answer: the model is held back until after this loop, so a call that
    // waited would never return.
    for (std::size_t i = 0; i < 3 * kAtOnce; ++i) {
        auto run = run_agent_chat(state, "Alpha", "message " + std::to_string(i), "s" + std::to_string(i));
        ASSERT_TRUE(run) << run.error().message();
        runs.push_back(std::move(*run));
    }
    // The model's other calls (each run's memory recall) come and go on kept connections, so
    // what is counted is the plans held at the model at once.
    {
        std::unique_lock lock(mutex);
        // The result of the wait is not looked at; if too few plans arrive within ten seconds, the
        // exact count below fails.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return held_plans >= kAtOnce; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what else would start, has by now
    {
        std::lock_guard lock(mutex);
        // Equality covers both sides: a larger count would mean the bound is not kept, a smaller
        // one that the runs do not go side by side.
        EXPECT_EQ(held_plans, kAtOnce);
    }
    {
        std::lock_guard lock(mutex);
        answering = true;
        // All held requests wait on the same condition, so every one of them has to be woken.
        // Later requests find the flag set and pass straight through.
        changed.notify_all();
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // Waiting with a time limit before get() turns a run that never ends into a failure
        // instead of a test that hangs.
        ASSERT_EQ(runs[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << i;
        auto answer = runs[i].get();
        ASSERT_TRUE(answer) << i << ": " << answer.error().message();
        EXPECT_EQ(*answer, "answered") << i;
    }
}

TEST_F(ChatRunnerTest, ARefusedNameOrAnUnusableOwnConfigurationStartsNothing) {
    auto state = testing::make_test_state();
    auto events = state.event_tx.subscribe();
    // These errors come from the call itself, not through the future of a run. A name made of
    // spaces counts as empty.
    EXPECT_EQ(run_agent_chat(state, "a/b", "hi", std::nullopt).error().message(), "Invalid characters in agent name");
    EXPECT_EQ(run_agent_chat(state, "  ", "hi", std::nullopt).error().message(), "Agent name cannot be empty");
    // The array is never closed, so the file is not valid TOML. The agent is refused rather than
    // run with some other configuration.
    temp_.write(".tarvenix/persona/Broken/config.toml", "llm_provider = [\n");
    auto broken = run_agent_chat(state, "Broken", "hi", std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("Cannot use configuration file ")) << broken.error().message();
    // The state's channel is open but silent: not even a TaskStart was published for the three
    // refused calls.
    EXPECT_EQ(events.recv_for(std::chrono::milliseconds(0)).status, RecvStatus::Timeout);
}

}  // namespace
}  // namespace tarvenix::web
