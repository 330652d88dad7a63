// A home with a database, an agent whose model is a fake on 127.0.0.1, and fake Telegram and
// WhatsApp APIs the senders are pointed at, for the chat channel tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/blocking_pool.h"
#include "config/config.h"
#include "config/shared_config.h"
#include "db/channels.h"
#include "db/credentials.h"
#include "db/database.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_llm_server.h"
#include "platform/env.h"
#include "support/temp_home.h"
#include "web/web_kit.h"

namespace tarvenix::channels::testing {

using tarvenix::testing::FakeHttpServer;
using tarvenix::testing::FakeLlmServer;
using tarvenix::testing::RecordedRequest;
using tarvenix::testing::Reply;

inline constexpr std::string_view kBotToken = "123456:AAH-secret_token";

class ChannelTest : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(db::init_database());
        auto config = config::Config::default_config();
        config.llm_provider = "ollama";
        config.llm_base_url = llm_.chat_base();
        config.llm_model = "m";
        config.require_approval = false;
        ASSERT_TRUE(config::save_config(config));
        state_.config = config::make_shared_config(config);  // the daemon's approval switch
        platform::env::set("TARVENIX_TELEGRAM_API_URL", telegram_.base_url());
        platform::env::set("TARVENIX_WHATSAPP_API_URL", whatsapp_.base_url() + "/v17.0/");
        telegram_.on("POST", std::string("/bot") + std::string(kBotToken) + "/sendMessage",
                     Reply::json(R"({"ok":true,"result":{}})"));
        whatsapp_.on("POST", "/v17.0/555/messages", Reply::json(R"({"messages":[{"id":"wamid.1"}]})"));
        // The streamed final answer is picked by a marker in the user's message; plans are
        // plain text, so no step runs.
        llm_.http().on("POST", "/v1/chat/completions", [this](const RecordedRequest& r) {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (!body.is_object() || !body.value("stream", false)) {
                return Reply::json(R"({"choices":[{"index":0,"message":{"role":"assistant","content":"No plan."},)"
                                   R"("finish_reason":"stop"}]})");
            }
            std::string answer = "Done.";
            std::chrono::milliseconds delay{0};
            {
                std::lock_guard lock(mutex_);
                for (const auto& [marker, scripted] : answers_) {
                    if (r.body.find(marker) != std::string::npos) std::tie(answer, delay) = scripted;
                }
            }
            auto reply = Reply::sse({});
            reply.pieces = FakeLlmServer::chat_events({answer});
            reply.delay = delay;
            return reply;
        });
    }

    // Runs go on past the events a test waits for (their last releases and writes): let them
    // end before the home and the process go.
    void TearDown() override {
        wait_for_runs();
        tarvenix::testing::TempHomeTest::TearDown();
    }

    // Until every started run has ended (bounded wait).
    static void wait_for_runs() {
        for (int i = 0; i < 200; ++i) {
            auto stats = blocking_pool().stats();
            if (stats.threads == stats.idle) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // A message holding `marker` is answered `answer`, after `delay`.
    void answer(std::string marker, std::string answer, std::chrono::milliseconds delay = {}) {
        std::lock_guard lock(mutex_);
        answers_[std::move(marker)] = {std::move(answer), delay};
    }

    static void channel(std::string id, std::string type, std::string agent, std::string config_json,
                        std::string token) {
        ASSERT_TRUE(db::save_channel({id, id + " bot", type, config_json, agent, 0}));
        auto credential = db::channel_token_credential(id, id + " bot", token);
        ASSERT_TRUE(credential);
        ASSERT_TRUE(db::save_credential(*credential));
    }

    // The requests to `path`, once at least `n` arrived (bounded wait).
    static std::vector<RecordedRequest> wait_for(const FakeHttpServer& server, std::string_view path, size_t n) {
        std::vector<RecordedRequest> got;
        for (int i = 0; i < 400; ++i) {
            got.clear();
            for (auto& r : server.requests()) {
                if (r.path == path) got.push_back(std::move(r));
            }
            if (got.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return got;
    }
    static std::string send_path() { return std::string("/bot") + std::string(kBotToken) + "/sendMessage"; }

    // The turns the model streamed an answer for.
    size_t turns() const {
        size_t n = 0;
        for (const auto& r : llm_.requests()) {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (r.path.ends_with("/chat/completions") && body.is_object() && body.value("stream", false)) ++n;
        }
        return n;
    }

    std::mutex mutex_;  // guards answers_
    std::map<std::string, std::pair<std::string, std::chrono::milliseconds>> answers_;
    FakeLlmServer llm_;
    FakeHttpServer telegram_;
    FakeHttpServer whatsapp_;
    web::AppState state_ = web::testing::make_test_state();
};

}  // namespace tarvenix::channels::testing
