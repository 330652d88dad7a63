/*
 * Sends requests to the agent routes inside the test process and checks the JSON answer together
 * with what the request left behind in the persona folder, the saved configuration and the channel
 * table. The fixture holds one application state and a temporary home, and each test builds its
 * starting point through the routes themselves, through the config and db functions, or by placing
 * files directly. Answers are mostly compared as exact text, so key order and spacing are pinned
 * along with the wording. One test forks a process and kills it at varying moments to check that
 * creation and deletion are atomic as seen by the listing.
 */
#include "web/routes/agent_routes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "common/fs.h"
#include "common/secret_mask.h"
#include "config/config_json.h"
#include "config/paths.h"
#include "db/channels.h"
#include "db/database.h"
#include "memory/episode_log.h"
#include "support/temp_home.h"
#include "web/web_kit.h"
#include "support/secret_mask_text.h"

namespace tarvenix::web {
namespace {

using tarvenix::testing::kMask;

// googletest builds a new fixture object for each test, so state_ and the settings put into it do
// not carry over from one test to the next.
class AgentRoutes : public tarvenix::testing::TempHomeTest {
protected:
    // The key goes into the shared Config inside state_, which lets a test tell a key taken from
    // there from one sent in a body or read from a saved file. A failed assertion here makes
    // googletest skip the test body.
    void SetUp() override {
        auto shared = config::Config::default_config();
        shared.llm_api_key = "sk-daemon";
        state_.config->replace(shared);
        ASSERT_TRUE(db::init_database());
    }

    // The path is passed as it would stand in a request line, so callers percent-encode special
    // characters themselves. Leaving out the body passes nullopt, which is distinct from an empty
    // string.
    Response call(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) {
        return testing::call_route(state_, temp_.path() / "static", std::move(method), path, std::move(body));
    }

    // Builds the body by splicing text: the small object is dumped, pop_back takes off its closing
    // brace, and the config's own JSON follows as one more member.
    // {"name":"Nova","role":"Analyst","tone":"Calm"} thus becomes
    // {"name":"Nova","role":"Analyst","tone":"Calm","config":{...}}. Because dump() escapes the
    // three strings, names with a backslash and tones with a line break still give valid JSON.
    static std::string create_body(std::string_view name, const config::Config& config,
                                   std::string_view role = "Analyst", std::string_view tone = "Calm") {
        std::string head = nlohmann::json{{"name", name}, {"role", role}, {"tone", tone}}.dump();
        head.pop_back();
        return head + R"(,"config":)" + config.serialize_json() + "}";
    }

    // Only computes the path. The folder need not exist, and the first check of the listing test
    // depends on that.
    std::filesystem::path persona() const { return temp_.home() / "persona"; }

    AppState state_ = testing::make_test_state();
};

TEST_F(AgentRoutes, ListingSortsByBytesAndAlwaysHasAlpha) {
    EXPECT_EQ(call("GET", "/api/agents").body, R"({"agents":["Alpha"]})") << "no persona root";
    // The three names are picked for byte order: "Z" (0x5A) sorts before "b" (0x62), where an
    // order that ignores case would put beta first. "with blank" is listed although the create
    // route refuses a name with an inner blank, so the listing does not apply the naming rule.
    for (auto name : {"beta", "Zed", "with blank"}) std::filesystem::create_directories(persona() / name);
    // Neither a plain file nor a symlink to an agent's folder counts as an agent; the next listing
    // must show neither notes.txt nor Link.
    temp_.write(".tarvenix/persona/notes.txt", "a file");
    std::filesystem::create_directory_symlink(persona() / "Zed", persona() / "Link");
    EXPECT_EQ(call("GET", "/api/agents").body, R"({"agents":["Alpha","Zed","beta","with blank"]})");
    // A real Alpha folder must not produce a second Alpha entry. Aaron shows that Alpha is sorted
    // among the others and not pinned to the front.
    std::filesystem::create_directories(persona() / "Alpha");
    std::filesystem::create_directories(persona() / "Aaron");
    EXPECT_EQ(call("GET", "/api/agents").body, R"({"agents":["Aaron","Alpha","Zed","beta","with blank"]})");
}

TEST_F(AgentRoutes, CreateWritesTheFolderConfigAndPersonaUnderTheTrimmedName) {
    auto config = config::Config::default_config();
    config.llm_api_key = kMask;  // the onboarding form starts from the masked settings
    config.search_api_key = "own-search";
    // The name is trimmed to "Nova", but role and tone are written as sent. IDENTITY.md therefore
    // has two blanks after "Role:", one from the template and one from the value, and the line
    // break in the tone splits the line in SOUL.md.
    Response out = call("POST", "/api/agents", create_body("  Nova ", config, " Data analyst ", "Dry\nwit"));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, R"({"status":"Agent 'Nova' onboarded successfully"})");

    auto dir = persona() / "Nova";
    EXPECT_EQ(temp_.read(".tarvenix/persona/Nova/IDENTITY.md"),
              "# Agent Identity\n\nName: Nova\nRole:  Data analyst \n"
              "Background: Dynamic agent spawned on the Tarvenix architecture.\n");
    EXPECT_EQ(temp_.read(".tarvenix/persona/Nova/SOUL.md"),
              "# Agent Soul\n\nTone: Dry\nwit\nCore Values: Autonomy, efficiency, accurate logic.\n"
              "Safety: Always seek approval for critical actions, respect user boundaries.\n");
    struct Size {
        std::string_view file;
        std::uintmax_t bytes;
    };
    // These files are pinned by size alone, so any edit to a template that changes its length
    // needs a new number here.
    for (auto [file, bytes] : {Size{"USER.md", 145}, Size{"AGENTS.md", 91}, Size{"TOOLS.md", 148},
                               Size{"HEARTBEAT.md", 170}, Size{"MEMORY.md", 174}}) {
        EXPECT_EQ(std::filesystem::file_size(dir / file), bytes) << file;
    }
    // Reads the agent's own file back. The masked key has been replaced by the one from the shared
    // Config, while the search key, sent in clear, is kept.
    auto saved = config::load_agent_config_strict("Nova");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->llm_api_key, "sk-daemon") << "the mask stands for the daemon's key";
    EXPECT_EQ(saved->search_api_key, "own-search");
    EXPECT_EQ(call("GET", "/api/agents").body, R"({"agents":["Alpha","Nova"]})");

    // A second create under the same name is answered as a status message, and the folder's
    // presence decides it: Alpha gets its folder first and is then refused in the same way.
    EXPECT_EQ(call("POST", "/api/agents", create_body("Nova", config)).body,
              R"({"status":"Agent 'Nova' already exists"})");
    std::filesystem::create_directories(persona() / "Alpha");
    EXPECT_EQ(call("POST", "/api/agents", create_body("Alpha", config)).body,
              R"({"status":"Agent 'Alpha' already exists"})");
}

TEST_F(AgentRoutes, ChannelsFollowTheAgentThatClaimsThem) {
    // One channel is already claimed by another agent and one is free. The claim exists only in
    // the channel row, since no folder is made for Other.
    for (auto [id, agent] : {std::pair<std::string, std::optional<std::string>>{"tg", "Other"}, {"wa", std::nullopt}}) {
        ASSERT_TRUE(db::save_channel(
            {.id = id, .name = id, .channel_type = "telegram", .config_json = "{}", .assigned_agent = agent}));
    }
    auto config = config::Config::default_config();
    config.assigned_channel = "tg";
    // The claim has to be checked before anything is written, otherwise a refused request would
    // leave a Nova folder behind and a retry with a free channel would answer "already exists".
    EXPECT_EQ(call("POST", "/api/agents", create_body("Nova", config)).body,
              R"({"status":"Error: Channel 'tg' is already assigned to agent 'Other'."})");
    EXPECT_FALSE(std::filesystem::exists(persona() / "Nova")) << "nothing is created";

    config.assigned_channel = "wa";
    EXPECT_EQ(call("POST", "/api/agents", create_body("Nova", config)).body,
              R"({"status":"Agent 'Nova' onboarded successfully"})");
    // Creation also writes the agent's name into the channel row. The outer dereference takes the
    // lookup's result, the inner one the row that was found.
    EXPECT_EQ((*db::get_channel("wa"))->assigned_agent, "Nova");

    // Blanks count as no channel when the row is updated, yet the agent's file keeps them exactly
    // as sent, so the stored value is "  " and not an absent one.
    config.assigned_channel = "  ";
    EXPECT_EQ(call("POST", "/api/agents/Nova/config", config.serialize_json()).body,
              R"({"status":"Agent 'Nova' LLM configuration updated"})");
    EXPECT_EQ((*db::get_channel("wa"))->assigned_agent, std::nullopt) << "a blank channel unassigns";
    EXPECT_EQ(config::load_agent_config_strict("Nova")->assigned_channel, "  ");

    // A channel id without a row does not stop the creation; it is simply kept in the new agent's
    // configuration.
    config.assigned_channel = "no-such";
    EXPECT_EQ(call("POST", "/api/agents", create_body("Vega", config)).body,
              R"({"status":"Agent 'Vega' onboarded successfully"})");
    EXPECT_EQ(config::load_agent_config_strict("Vega")->assigned_channel, "no-such");
}

// A process that creates and deletes an agent over and over is killed at random moments:
// whatever each kill leaves, the agent is either listed whole or not at all, and the sweep
// of the next start takes what is left under temporary names.
TEST_F(AgentRoutes, AKillDuringCreateOrDeleteLeavesNoHalfAgentListed) {
    auto config = config::Config::default_config();
    const std::string body = create_body("Beta", config);
    // The fixed seed repeats the same series of delays on every run. Where a kill lands in the
    // child's work still depends on scheduling.
    std::mt19937 random(7);
    // A slow machine may kill every round before its first create made the folder.
    std::filesystem::create_directories(persona());
    // Nothing is cleaned up between rounds, so each child starts from what the last kill left. If
    // Beta survived, its first create is refused and the delete that follows clears the way.
    for (int round = 0; round < 40; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop is only an upper bound, as the parent normally kills the child long before.
            // The child leaves through _exit, so it never returns into the test runner or runs the
            // exit handlers it inherited.
            for (int i = 0; i < 100000; ++i) {
                (void)call("POST", "/api/agents", body);
                (void)call("DELETE", "/api/agents/Beta");
            }
            ::_exit(0);
        }
        // Waits between 2000 and 61999 microseconds, which spreads the kills over many create and
        // delete cycles.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 60000));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting for the child to end comes before any look at the folder; until then it could
        // still be changing files under the checks.
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        // Beta being absent is a valid outcome. Only a listed Beta has to be complete.
        auto agents = config::list_agent_folders();
        if (std::find(agents.begin(), agents.end(), "Beta") != agents.end()) {
            std::size_t files = 0;
            for (const auto& f : std::filesystem::directory_iterator(persona() / "Beta")) {
                // A temporary file left inside the folder by an interrupted write is not counted,
                // since the sweep below removes those.
                files += fs::is_temp_name(f.path().filename().string()) ? 0 : 1;
            }
            // Eight is the seven persona files that the create test checks plus config.toml.
            EXPECT_EQ(files, 8u) << "round " << round << ": a half-made or half-deleted agent is listed";
        }
    }
    // After the sweep the persona folder may hold Beta or nothing; any other entry is a leftover
    // the sweep failed to recognise.
    fs::remove_leftover_temps(persona());
    for (const auto& f : std::filesystem::directory_iterator(persona())) {
        EXPECT_EQ(f.path().filename(), "Beta") << "left behind";
    }
}

TEST_F(AgentRoutes, DeleteRemovesOnlyTheFolderAndNeverAlpha) {
    std::filesystem::create_directories(persona() / "Alpha");
    // The second form decodes to " Alpha ", so the guard has to compare the name after decoding
    // and trimming.
    for (auto name : {"Alpha", "%20Alpha%20"}) {
        EXPECT_EQ(call("DELETE", std::string("/api/agents/") + name).body,
                  R"({"status":"Cannot decommission the default Alpha agent"})")
            << name;
    }
    EXPECT_TRUE(std::filesystem::exists(persona() / "Alpha"));
    EXPECT_EQ(call("DELETE", "/api/agents/Ghost").body, R"({"status":"Agent 'Ghost' does not exist"})");

    ASSERT_EQ(call("POST", "/api/agents", create_body("Nova", config::Config::default_config())).body,
              R"({"status":"Agent 'Nova' onboarded successfully"})");
    // The memory file lies in the data folder, outside the agent's own, and must outlive the
    // agent.
    temp_.write(".tarvenix/data/memory_Nova.json", "[]");
    EXPECT_EQ(call("DELETE", "/api/agents/Nova").body, R"({"status":"Agent 'Nova' decommissioned successfully"})");
    EXPECT_FALSE(std::filesystem::exists(persona() / "Nova"));
    EXPECT_TRUE(std::filesystem::exists(temp_.home() / "data" / "memory_Nova.json")) << "memory stays";
}

TEST_F(AgentRoutes, AgentConfigIsMaskedAndAMaskSentBackKeepsTheCurrentKey) {
    // This configuration is saved to disk with a key other than SetUp's "sk-daemon", so the test
    // can tell which of the two sources the route uses.
    auto global = config::Config::default_config();
    global.llm_api_key = "sk-global";
    global.web_password = "pw";
    ASSERT_TRUE(config::save_config(global));

    // No folder: the global configuration, masked.
    auto shown = config::Config::deserialize(call("GET", "/api/agents/Nova/config").body);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->llm_api_key, kMask);
    EXPECT_EQ(shown->web_password, kMask);

    // The masked document goes back whole with one field changed, as a settings form would send
    // it.
    shown->llm_model = "own-model";
    EXPECT_EQ(call("POST", "/api/agents/Nova/config", shown->serialize_json()).body,
              R"({"status":"Agent 'Nova' LLM configuration updated"})");
    auto own = config::load_agent_config_strict("Nova");
    ASSERT_TRUE(own);
    // An agent without a file of its own gets its masked values filled from the saved global
    // configuration. "sk-daemon" here would mean they came from the shared Config.
    EXPECT_EQ(own->llm_api_key, "sk-global");
    EXPECT_EQ(own->web_password, "pw");
    EXPECT_EQ(own->llm_model, "own-model");
    // Saving a configuration creates the folder but none of the persona files, and that is already
    // enough for the agent to be listed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(persona() / "Nova"), {}), 1) << "only config.toml";
    EXPECT_EQ(call("GET", "/api/agents").body, R"({"agents":["Alpha","Nova"]})");
    EXPECT_EQ(state_.config->snapshot().llm_model, "gemma4") << "the shared Config stays";

    EXPECT_EQ(config::Config::deserialize(call("GET", "/api/agents/Nova/config").body)->llm_model, "own-model");
}

TEST_F(AgentRoutes, SessionsComeFromTheEpisodeLog) {
    // The request is not given this store object, so the episode is flushed before the route is
    // expected to find it.
    memory::SqliteEpisodeStore store;
    ASSERT_TRUE(store.record_episode("Nova", "s1", "t", "o"));
    ASSERT_TRUE(store.flush());
    Response out = call("GET", "/api/agents/Nova/sessions");
    EXPECT_EQ(out.status, 200);
    auto sessions = nlohmann::json::parse(out.body);
    ASSERT_TRUE(sessions.is_array()) << out.body;
    EXPECT_NE(std::find(sessions.begin(), sessions.end(), "s1"), sessions.end()) << out.body;
}

// Every route that takes a name refuses one the rule refuses, in its own shape, touching
// nothing.
TEST_F(AgentRoutes, RefusedNamesAre400InTheRoutesShape) {
    // Each refused name appears twice: percent-encoded for the path and decoded for the JSON body.
    // "a%2Fb" must reach the rule as "a/b" and not be split into two path segments.
    struct Case {
        std::string_view raw;  // as it stands in the path
        std::string_view body_name;
        std::string_view message;
    };
    // A valid configuration, so that the name is the only possible reason for the refusal.
    const std::string config = config::Config::default_config().serialize_json();
    for (auto [raw, body_name, message] : std::initializer_list<Case>{
             {"%20%20", "  ", "Agent name cannot be empty"},
             {"..", "..", "Invalid characters in agent name"},
             {"a.b", "a.b", "Invalid characters in agent name"},
             {"a%2Fb", "a/b", "Invalid characters in agent name"},
             {"a%5Cb", "a\\b", "Invalid characters in agent name"},
             {"a%20b", "a b", "Invalid characters in agent name"},
         }) {
        // The two GET routes report under "error", the create, delete and config-saving ones under
        // "status", with the same message text.
        std::string status = R"({"status":")" + std::string(message) + R"("})";
        std::string error = R"({"error":")" + std::string(message) + R"("})";
        std::string base = "/api/agents/" + std::string(raw);
        struct Call {
            std::string method, path;
            std::optional<std::string> body;
            std::string want;
        };
        for (const auto& c : std::vector<Call>{
                 {"POST", "/api/agents", create_body(body_name, config::Config::default_config()), status},
                 {"DELETE", base, std::nullopt, status},
                 {"GET", base + "/config", std::nullopt, error},
                 {"POST", base + "/config", config, status},
                 {"GET", base + "/sessions", std::nullopt, error},
             }) {
            Response out = call(c.method, c.path, c.body);
            EXPECT_EQ(out.status, 400) << c.method << " " << c.path;
            EXPECT_EQ(out.body, c.want) << c.method << " " << c.path;
        }
    }
    EXPECT_EQ(call("GET", "/api/agents").body, R"({"agents":["Alpha"]})") << "no folder was made";
    EXPECT_FALSE(std::filesystem::exists(temp_.home() / "config.toml")) << "no configuration was read";
}

}  // namespace
}  // namespace tarvenix::web
