/*
 * Posts chat messages naming an agent that can't be used, over a temporary home and database, and
 * checks the answers. An overlong name gives 400 and a configuration file that doesn't load gives
 * 500, the latter naming the file only relative to the home folder.
 */
#include "web/routes/chat_routes.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "support/temp_home.h"
#include "web/web_kit.h"

namespace tarvenix::web {
namespace {

class ChatRoutes : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(db::init_database()); }
    Response chat(std::string_view agent) {
        return testing::call_route(state_, temp_.path() / "static", "POST", "/api/chat",
                                   nlohmann::json{{"agent", agent}, {"message", "hi"}}.dump());
    }
    AppState state_ = testing::make_test_state();
};

// A refusal is the route's own answer, and no answer shows where the home folder lies.
TEST_F(ChatRoutes, ANameOrOwnConfigurationItCannotUseIsRefusedWithoutAPath) {
    // Subscribed before the requests, so that an event sent by either of them would be waiting at
    // the last check.
    auto events = state_.event_tx.subscribe();
    auto too_long = chat(std::string(300, 'a'));
    EXPECT_EQ(too_long.status, 400);
    EXPECT_EQ(too_long.body, R"({"status":"Agent name is too long"})");

    // The TOML is well formed, but a provider is text, not a number.
    temp_.write(".tarvenix/persona/Broken/config.toml", "llm_provider = 5\n");
    auto broken = chat("Broken");
    EXPECT_EQ(broken.status, 500);
    EXPECT_TRUE(broken.body.starts_with(R"({"status":"Cannot use configuration file persona/Broken/config.toml)"))
        << broken.body;
    for (const auto& answer : {too_long, broken}) {
        EXPECT_EQ(answer.body.find(temp_.path().string()), std::string::npos) << answer.body;
    }
    EXPECT_EQ(events.recv_for(std::chrono::milliseconds(0)).status, RecvStatus::Timeout) << "nothing ran";
}

}  // namespace
}  // namespace tarvenix::web
