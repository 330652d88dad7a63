/*
 * Exercises reading, saving and reloading the settings over HTTP, against a temporary home. A test
 * drives one shared AppState through call and then compares the places where a setting lives: the
 * running Config in state_, the global config.toml and the agent file of Alpha. A save goes to the
 * global file first, then to Alpha's file, and the failure tests block one of these steps to show
 * how far the others got. The broken-file test sends its requests through web_app instead, because
 * it also needs the password check.
 */
#include "web/routes/settings_routes.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/secret_mask.h"
#include "config/config_json.h"
#include "config/paths.h"
#include "support/temp_home.h"
#include "web/web_server.h"
#include "web/web_kit.h"
#include "support/secret_mask_text.h"

namespace tarvenix::web {
namespace {

using testing::make_request;

using tarvenix::testing::kMask;

// Sets two of the three secrets and leaves search_api_key empty, so a test can tell a kept secret
// from a newly typed one. The password is the one carried by the Basic header in the broken-file
// test.
config::Config running_config() {
    auto c = config::Config::default_config();
    c.llm_api_key = "sk-live";
    c.web_password = "pw";
    return c;
}

class SettingsRoutes : public tarvenix::testing::TempHomeTest {
protected:
    // Holds a Config in memory while config.toml does not exist yet; the first half of the reload
    // test depends on that.
    AppState state_ = testing::make_test_state(running_config());

    Response call(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) {
        return testing::call_route(state_, temp_.path() / "static", std::move(method), path, std::move(body));
    }
    // Takes a fresh snapshot on each use, so a value read before a request does not follow later
    // changes.
    config::Config running() const { return state_.config->snapshot(); }
};

TEST_F(SettingsRoutes, GetShowsTheRunningConfigWithEverySecretMasked) {
    // With the defaults no secret is set: the two keys must come back as "" and the password as
    // null. A mask there would make an unset secret look like a stored one.
    state_.config->replace(config::Config::default_config());
    Response fresh = call("GET", "/api/settings");
    EXPECT_EQ(fresh.status, 200);
    // The body is compared as one text, so key order and number format (10.0, not 10) count as
    // well as the values.
    EXPECT_EQ(fresh.body,
              R"({"llm_provider":"ollama","llm_api_key":"","llm_model":"gemma4","llm_base_url":null,)"
              R"("llm_reasoning_effort":null,"streaming":true,"search_provider":"duckduckgo","search_api_key":"",)"
              R"("assigned_channel":null,"gateway_port":1627,"gateway_bind_any":true,"heartbeat":{"enabled":false,)"
              R"("interval":"30m","active_hours_start":"08:00","active_hours_end":"22:00","timezone":"local",)"
              R"("weekends":true,"jitter_seconds":30},"web_password":null,"require_approval":true,)"
              R"("update_server_url":null,"cost_per_million_tokens":0.01,"daily_limit_usd":10.0,)"
              R"("monthly_limit_usd":100.0,"track_per_agent":true,"warn_at_percent":80,)"
              R"("blocked_commands":"shutdown,restart,reboot,halt,poweroff,rm -rf /,mkfs,format,diskpart"})");

    // All three secrets are non-empty now, so each of them has to come back as the mask.
    auto secret = running_config();
    secret.search_api_key = "search-key";
    state_.config->replace(secret);
    auto shown = config::Config::deserialize(call("GET", "/api/settings").body);
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_EQ(shown->llm_api_key, kMask);
    EXPECT_EQ(shown->search_api_key, kMask);
    EXPECT_EQ(shown->web_password, kMask);
    EXPECT_EQ(running(), secret) << "the running Config is not masked";
}

// The form comes back with kMask where a secret is stored, and a save reads that mask as "keep
// what is there". Traced: llm_api_key arrives as the mask and stays "sk-live", web_password stays
// "pw", while search_api_key goes from "" to "typed-new" and the port to 1700.
TEST_F(SettingsRoutes, SavingTheMaskedFormBackKeepsEveryStoredSecret) {
    std::string form = call("GET", "/api/settings").body;
    auto edited = config::Config::deserialize(form);
    ASSERT_TRUE(edited);
    edited->gateway_port = 1700;
    edited->search_api_key = "typed-new";
    Response saved = call("POST", "/api/settings", edited->serialize_json());
    EXPECT_EQ(saved.body, R"({"status":"Settings saved successfully"})");

    auto want = running_config();
    want.gateway_port = 1700;
    want.search_api_key = "typed-new";
    EXPECT_EQ(running(), want);
    EXPECT_EQ(config::load_config_strict(), want) << "global file";
    // One save also writes the whole Config to Alpha's agent file, with the secrets restored there
    // too and not the mask.
    EXPECT_EQ(config::load_agent_config_strict("Alpha"), want) << "Alpha's file";
    // The strict load above returned "sk-live" from this same file, so the key is stored in a form
    // that the loader can turn back.
    EXPECT_EQ(temp_.read(".tarvenix/config.toml").find("sk-live"), std::string::npos) << "enciphered on disk";

    auto shown = config::Config::deserialize(call("GET", "/api/settings").body);
    EXPECT_EQ(shown->llm_api_key, kMask);
    EXPECT_EQ(shown->gateway_port, 1700);
}

TEST_F(SettingsRoutes, AFailedGlobalSaveChangesNothing) {
    // A folder under the file's own name makes the global save fail without touching permissions.
    std::filesystem::create_directories(temp_.home() / "config.toml");  // cannot be replaced by a file
    auto next = config::Config::default_config();
    next.llm_model = "other";
    Response out = call("POST", "/api/settings", next.serialize_json());
    EXPECT_TRUE(out.body.starts_with(R"({"status":"Failed to save config: )")) << out.body;
    // The running Config is replaced only after the global save has succeeded; otherwise the
    // daemon would run on settings that a restart loses.
    EXPECT_EQ(running(), running_config());
    // Alpha's file comes after the global one, so a failure in the first step must not leave a
    // file here.
    EXPECT_FALSE(std::filesystem::exists(config::agent_config_path("Alpha")));
}

TEST_F(SettingsRoutes, AFailedSaveOfAlphasFileIsReported) {
    // This time the folder blocks the second step, so the global save before it goes through.
    std::filesystem::create_directories(config::agent_config_path("Alpha"));
    auto next = running_config();
    next.llm_model = "other";
    Response out = call("POST", "/api/settings", next.serialize_json());
    EXPECT_TRUE(out.body.starts_with(R"({"status":"Failed to save config for agent 'Alpha': )")) << out.body;
    // The global file holds the new settings, so the daemon runs on them, as a reload would.
    EXPECT_EQ(config::load_config_strict(), next);
    EXPECT_EQ(running(), next);
}

TEST_F(SettingsRoutes, ReloadTakesTheGlobalFile) {
    // Missing: the defaults are written and used.
    EXPECT_EQ(call("POST", "/api/reload").body, R"({"status":"Gateway reloaded successfully"})");
    EXPECT_TRUE(std::filesystem::exists(config::config_path()));
    // The state started from running_config, so equality with the defaults proves that the reload
    // replaced it.
    EXPECT_EQ(running(), config::Config::default_config());

    auto edited = config::Config::default_config();
    edited.llm_model = "edited";
    // Writes the file behind the routes' back, as a hand edit would; the running Config learns of
    // it at the next reload.
    ASSERT_TRUE(config::save_config(edited));
    EXPECT_EQ(call("POST", "/api/reload").body, R"({"status":"Gateway reloaded successfully"})");
    EXPECT_EQ(running(), edited);
}

TEST_F(SettingsRoutes, ReloadOfABrokenFileKeepsTheRunningConfigAndItsPassword) {
    // The unclosed array is a TOML syntax error, and the word "unclosed" doubles as a marker to
    // search for in the answer.
    temp_.write(".tarvenix/config.toml", "llm_provider = [unclosed\n");
    Handler app = web_app(state_, temp_.path() / "static");

    Request reload = make_request("POST", "/api/reload", {{"Authorization", "Basic dTpwdw=="}});  // u:pw
    Response out = app(reload);
    EXPECT_EQ(out.status, 200);
    EXPECT_TRUE(out.body.starts_with(R"({"status":"Failed to reload config: )")) << out.body;
    EXPECT_EQ(out.body.find("unclosed"), std::string::npos) << "the file's text is not shown";
    EXPECT_NE(out.body.find("config.toml"), std::string::npos) << out.body;
    EXPECT_EQ(out.body.find(temp_.path().string()), std::string::npos) << "no absolute path of the home";
    // Falling back to the defaults here would also drop web_password to null and so open the
    // routes to anyone; the two requests below check that from the outside.
    EXPECT_EQ(running(), running_config());
    EXPECT_EQ(temp_.read(".tarvenix/config.toml"), "llm_provider = [unclosed\n") << "the file stays";

    Request anonymous = make_request("GET", "/api/settings");
    EXPECT_EQ(app(anonymous).status, 401) << "the password still applies";
    Request signed_in = make_request("GET", "/api/settings", {{"Authorization", "Basic dTpwdw=="}});
    EXPECT_EQ(app(signed_in).status, 200);
}

// Saves and reloads from several threads: at the end the file and the running Config agree,
// which overlapping save steps would break.
TEST_F(SettingsRoutes, SavesAndReloadsLeaveTheFileAndTheRunningConfigAlike) {
    state_.config->replace(config::Config::default_config());
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 8; ++i) {
                if (t == 2) {
                    (void)call("POST", "/api/reload");
                    continue;
                }
                auto c = config::Config::default_config();
                // Gives each save its own port, 2000 to 2007 from thread 0 and 2100 to 2107 from
                // thread 1, so a mix of two saves is visible.
                c.gateway_port = static_cast<std::uint16_t>(2000 + t * 100 + i);
                (void)call("POST", "/api/settings", c.serialize_json());
            }
        });
    }
    for (auto& t : threads) t.join();
    // In any order of whole steps the last save decides all three places, and a reload after it
    // reads the same port back. The port is the one field that differs between the saves, so
    // comparing it is enough.
    EXPECT_EQ(config::load_config_strict()->gateway_port, running().gateway_port);
    EXPECT_EQ(config::load_agent_config_strict("Alpha")->gateway_port, running().gateway_port);
}

}  // namespace
}  // namespace tarvenix::web
