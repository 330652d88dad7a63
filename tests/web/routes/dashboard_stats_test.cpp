/*
 * Checks the dashboard's figures in three stages: writing a filled record as JSON, counting the
 * elements of a memory file, and collecting a whole record from the home folder, the database, the
 * configuration and the local model server. The fixture fixes the clock and points the model
 * address at a closed port; a test then prepares files, rows or state and calls collect(). The
 * last test sends a request through the router and checks that the route answers with such a
 * record.
 */
#include "web/routes/dashboard_stats.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "config/config.h"
#include "config/paths.h"
#include "db/channels.h"
#include "db/database.h"
#include "fakes/fake_http_server.h"
#include "fakes/one_provider_record.h"
#include "net/own_chat.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "web/web_kit.h"

namespace tarvenix::web {
namespace {

using Json = nlohmann::json;
using tarvenix::testing::FakeHttpServer;
using tarvenix::testing::Reply;

// A fixed present, so that rows can be placed to the second at the edges of the day and month
// windows.
constexpr std::int64_t kNow = 1'780'000'000;

// A loopback port that nothing listens on: bound once, then released.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one. getsockname writes that choice back
    // into addr, in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Compared as whole text because key order and number forms both matter: 45.0 keeps its decimal,
// the counters stay integers, and NaN, which JSON can't express, becomes null.
TEST(DashboardRecords, WriteEveryKeyInOrderWithTheirNumberForms) {
    DashboardStats stats;
    stats.agents = {{"Alpha", "openai", "gpt-4o", 2, 3}};
    stats.total_agents = 1;
    stats.total_sessions = 2;
    stats.total_memories = 3;
    stats.uptime_seconds = 61;
    stats.port = 1627;
    stats.cpu_load = 12.5;
    stats.ram_usage_mib = 45.0;
    stats.total_ram_gib = std::numeric_limits<double>::quiet_NaN();
    stats.cost_stats.total_tokens = 7;
    stats.cost_stats.total_requests = 1;
    stats.channels = {"Web Console"};
    stats.components_health = {{"gateway", "OK", "Web gateway active"}};
    EXPECT_EQ(write_json_answer(stats).body,
              R"({"agents":[{"name":"Alpha","provider":"openai","model":"gpt-4o","sessions_count":2,)"
              R"("memories_count":3}],"total_agents":1,"total_sessions":2,"total_memories":3,)"
              R"("uptime_seconds":61,"port":1627,"cpu_load":12.5,"ram_usage_mib":45.0,"total_ram_gib":null,)"
              R"("cost_stats":{"session_cost":0.0,"daily_cost":0.0,"monthly_cost":0.0,"total_tokens":7,)"
              R"("total_requests":1,"agent_costs":[]},"channels":["Web Console"],)"
              R"("components_health":[{"name":"gateway","status":"OK","message":"Web gateway active"}]})");
    // The list was empty above and came out as []. One filled row shows the keys of its elements.
    stats.cost_stats.agent_costs = {{"Beta", 4, 9, 0.25}};
    EXPECT_NE(
        write_json_answer(stats).body.find(R"("agent_costs":[{"name":"Beta","queries":4,"tokens":9,"cost":0.25}])"),
        std::string::npos);
}

TEST(DashboardRecords, CountsTheElementsOfOneArrayOnly) {
    struct Case {
        std::string_view text;
        std::uint64_t want;
    };
    // Only top-level elements count: in the second text 1, "a" and the object make 3, and the
    // array inside the object adds nothing. The third has a comma and a bracket within a string
    // and still gives 1. Text that isn't exactly one valid array gives 0, be it an object, a
    // cut-off array, a trailing comma, a second array after the first, a byte that isn't UTF-8, or
    // nothing.
    for (const auto& [text, want] : std::initializer_list<Case>{
             {"[]", 0},
             {" \n[1, \"a\", {\"x\": [1, {\"y\": null}]}]\n ", 3},
             {R"([{"id":"a","content":"c,d]","embedding":[0.1,0.2]}])", 1},
             {"{}", 0},
             {"[1, 2", 0},
             {"[1,]", 0},
             {"[1] [2]", 0},
             {"[\"\xff\"]", 0},
             {"", 0},
         }) {
        EXPECT_EQ(count_memory_elements(text), want) << text;
    }
}

class DashboardStatsTest : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(db::init_database());
        // Nothing answers here, so the tests don't depend on a model server that happens to run on
        // the machine.
        sources_.local_model_url = "http://127.0.0.1:" + std::to_string(closed_port());
        sources_.now = kNow;
    }

    // Starts from the default configuration, so that agents differ only in provider and model. The
    // folder is made before the save. A failed ASSERT leaves this helper but not the test that
    // called it.
    void add_agent(const std::string& name, std::string_view provider, std::string_view model) {
        auto config = config::Config::default_config();
        config.llm_provider = provider;
        config.llm_model = model;
        std::filesystem::create_directories(config::persona_dir() / name);
        ASSERT_TRUE(config::save_agent_config(name, config));
    }

    static void add_episode(std::int64_t timestamp, std::string_view agent, std::string_view session,
                            std::string_view task, std::string_view outcome) {
        // Static, so the ids e1, e2 and so on go on counting over the whole process and no two
        // rows share one.
        static int next = 0;
        ASSERT_TRUE(db::with_database([&](db::Connection& db) {
            return db.execute(
                "INSERT INTO episodes (id, timestamp, agent_name, session_id, task, outcome) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                "e" + std::to_string(++next), timestamp, agent, session, task, outcome);
        }));
    }

    // Reads state_ and sources_ as they stand at the call, so a test changes them first and can
    // collect again to see the effect.
    DashboardStats collect() { return collect_dashboard_stats(state_, sources_); }

    AppState state_ = testing::make_test_state();
    DashboardSources sources_;
};

TEST_F(DashboardStatsTest, ListsAgentsWithProviderModelSessionsAndMemories) {
    add_agent("zeta", "anthropic", "claude");
    add_agent("Beta", "gemini", "flash");
    add_agent("007", "ollama", "llama3");
    // Two entries that must not become agents: a plain file, and a link to a folder, even though
    // the folder it leads to is a real agent's.
    temp_.write(".tarvenix/persona/notes.txt", "a file");
    std::filesystem::create_directory_symlink(config::persona_dir() / "zeta", config::persona_dir() / "Link");
    temp_.write(".tarvenix/data/memory_Beta.json", "[{\"a\":1}, 2, \"three\"]");
    // Lacks its closing bracket, so zeta is expected to have 0 memories, not 2.
    temp_.write(".tarvenix/data/memory_zeta.json", "[1, 2");
    temp_.write(".tarvenix/data/memory_Alpha.json", "[]");
    add_episode(kNow, "Beta", "web_default", "t", "o");
    add_episode(kNow, "Beta", "telegram_5", "t", "o");
    add_episode(kNow, "zeta", "a", "t", "o");
    add_episode(kNow, "zeta", "b", "t", "o");
    add_episode(kNow, "zeta", "b", "t", "o");

    auto stats = collect();
    struct Row {
        std::string name;
        std::uint64_t sessions, memories;
    };
    // Alpha has no folder here, so it comes first, before even a name that sorts ahead of it.
    std::vector<Row> want{{"Alpha", 1, 0}, {"007", 1, 0}, {"Beta", 2, 3}, {"zeta", 3, 0}};
    // Must hold before the loop, which indexes both lists in step.
    ASSERT_EQ(stats.agents.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(stats.agents[i].name, want[i].name);
        EXPECT_EQ(stats.agents[i].sessions_count, want[i].sessions) << want[i].name;
        EXPECT_EQ(stats.agents[i].memories_count, want[i].memories) << want[i].name;
    }
    auto global = config::load_config();  // Alpha has no file of its own
    EXPECT_EQ(stats.agents[0].provider, global.llm_provider);
    EXPECT_EQ(stats.agents[0].model, global.llm_model);
    EXPECT_EQ(stats.agents[1].provider, "ollama");
    EXPECT_EQ(stats.agents[1].model, "llama3");
    EXPECT_EQ(stats.agents[2].provider, "gemini");
    EXPECT_EQ(stats.agents[3].model, "claude");
    // The totals are the sums of the rows: 1 + 1 + 2 + 3 sessions and 0 + 0 + 3 + 0 memories.
    // Alpha and 007 have no episodes, yet each counts one session.
    EXPECT_EQ(stats.total_agents, 4u);
    EXPECT_EQ(stats.total_sessions, 7u);
    EXPECT_EQ(stats.total_memories, 3u);
}

// An agent's chats ask for the model of the stored record their provider names (else the
// default record's), so that is the model the row shows.
TEST_F(DashboardStatsTest, ShowsTheModelTheAgentsChatsAskFor) {
    add_agent("Beta", "ollama", "gemma4");
    add_agent("Gamma", "Lab", "gpt-4o");
    // The only record is called Lab: Gamma reaches it by name, Beta as the default. The provider
    // shown stays the configured one; only the model is taken from the record.
    state_.provider_records = std::make_shared<tarvenix::testing::OneProviderRecord>("Lab", "served-model");
    auto stats = collect();
    ASSERT_EQ(stats.agents.size(), 3u);
    for (const auto& row : stats.agents) EXPECT_EQ(row.model, "served-model") << row.name;
    EXPECT_EQ(stats.agents[1].provider, "ollama");
    EXPECT_EQ(stats.agents[2].provider, "Lab");

    // Without records the row falls back to the model in the agent's own configuration.
    state_.provider_records.reset();
    EXPECT_EQ(collect().agents[1].model, "gemma4");
}

TEST_F(DashboardStatsTest, CountsAMemoryFileAgainOnceItChanges) {
    auto file = temp_.home() / "data" / "memory_Alpha.json";
    struct Step {
        std::optional<std::string_view> text;  // none: the file is removed
        std::uint64_t want;
    };
    // The steps run in turn over one file and one state, so each count has to replace the one
    // before: 3 elements, then 1, then 0 once the file is gone. A text that breaks off gives 0,
    // and the two inner arrays count as one element each, also when the same text is written
    // again.
    for (auto [text, want] : std::initializer_list<Step>{
             {"[1, 2, 3]", 3}, {"[1]", 1}, {std::nullopt, 0}, {"[1, 2", 0}, {"[[1], [2]]", 2}, {"[[1], [2]]", 2}}) {
        if (text) {
            ASSERT_TRUE(fs::write_file_atomic(file, *text));
        } else {
            std::filesystem::remove(file);
        }
        EXPECT_EQ(collect().agents[0].memories_count, want) << text.value_or("<removed>");
    }
}

TEST_F(DashboardStatsTest, EstimatesTokensAndCostsFromEveryEpisode) {
    // 0 bytes and 7 bytes give 1 token, 8 give 2; "é" is two bytes.
    add_episode(kNow - 86'400, "Beta", "s", "", "");
    // One second too old for the day's window of 86'400 seconds, so it counts for the month but
    // not for the day. The row before it lies exactly on the edge and is still in.
    add_episode(kNow - 86'401, "Beta", "s", "abc", "defg");
    add_episode(kNow + 50, "Gone", "s", "abcd", "efgh");
    // Thirty days are 30 * 86'400 = 2'592'000 seconds, so this row misses the month by one. Its
    // text is four characters of two bytes and four of one, less than it looks: 4 + 4 = 8 bytes, 2
    // tokens.
    add_episode(kNow - 2'592'001, "Gone", "s", "\xc3\xa9\xc3\xa9", "abcd");
    auto config = config::Config::default_config();
    config.cost_per_million_tokens = 1'000'000.0;  // one per token
    state_.config->replace(config);

    auto costs = collect().cost_stats;
    EXPECT_EQ(costs.total_requests, 4u);
    EXPECT_EQ(costs.total_tokens, 1u + 1 + 2 + 2);
    EXPECT_DOUBLE_EQ(costs.daily_cost, 1.0 + 2.0);          // at the window's start and in the future
    EXPECT_DOUBLE_EQ(costs.monthly_cost, 1.0 + 1.0 + 2.0);  // all but the one a month and a second old
    // The day's cost of 3.0 is shared among all 4 requests, which gives 0.75.
    EXPECT_DOUBLE_EQ(costs.session_cost, 3.0 / 4);          // over every row, not the day's
    ASSERT_EQ(costs.agent_costs.size(), 2u);
    EXPECT_EQ(costs.agent_costs[0].name, "Gone");  // no persona folder, still counted
    EXPECT_EQ(costs.agent_costs[0].queries, 2u);
    EXPECT_EQ(costs.agent_costs[0].tokens, 4u);
    EXPECT_DOUBLE_EQ(costs.agent_costs[0].cost, 4.0);
    EXPECT_EQ(costs.agent_costs[1].name, "Beta");
    EXPECT_DOUBLE_EQ(costs.agent_costs[1].cost, 2.0);

    struct Case {
        std::optional<double> per_million;
        double want_total;
    };
    // With no price set a token costs 0.00000001, so 6 tokens make 0.00000006. A price of 0.0 is a
    // real setting and isn't replaced by that default.
    for (auto [per_million, want_total] : std::initializer_list<Case>{{std::nullopt, 6 * 0.00000001}, {0.0, 0.0}}) {
        config.cost_per_million_tokens = per_million;
        state_.config->replace(config);
        auto again = collect().cost_stats;
        // Summed, so the check doesn't depend on which agent comes first.
        EXPECT_DOUBLE_EQ(again.agent_costs[0].cost + again.agent_costs[1].cost, want_total);
        EXPECT_EQ(again.total_tokens, 6u);
    }
}

TEST_F(DashboardStatsTest, AnUnreadableEpisodeTableLeavesTheCostsAtZeroAndSaysSo) {
    ASSERT_TRUE(db::with_database([](db::Connection& db) { return db.execute("DROP TABLE episodes"); }));
    // Must be in place before collect(), which logs the warning. The failed read doesn't stop the
    // collection: a record still comes back.
    tarvenix::testing::LogCapture logs;
    auto costs = collect().cost_stats;
    EXPECT_EQ(costs.total_requests, 0u);
    EXPECT_TRUE(costs.agent_costs.empty());
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Failed to read the costs of the episodes: no such table"))
        << logs.text();
}

TEST_F(DashboardStatsTest, ListsAssignedChannelsAfterTheConsoles) {
    ASSERT_TRUE(db::save_channel({"c1", "Support", "telegram", "{}", "Alpha", 0}));
    // Has no agent, so it must be missing from the list. The other two appear as their name with
    // the type in capitals.
    ASSERT_TRUE(db::save_channel({"c2", "Idle", "telegram", "{}", std::nullopt, 0}));
    ASSERT_TRUE(db::save_channel({"c3", "Phone", "whatsapp", "{}", "Beta", 0}));
    auto channels = collect().channels;
    // Only what follows the two consoles is sorted, because their place at the front is part of
    // the check.
    std::sort(channels.begin() + 2, channels.end());  // the table's order is SQLite's
    EXPECT_EQ(channels,
              (std::vector<std::string>{"Web Console", "CLI Console", "Phone (WHATSAPP)", "Support (TELEGRAM)"}));
}

TEST_F(DashboardStatsTest, HealthRowsFollowTheHomeAndTheLocalModelServer) {
    FakeHttpServer answering;
    // A 404 is enough for OK: what counts is that the server answers, not what it says.
    answering.on("GET", "/api/tags", Reply::json(R"({"error":"no"})", 404));
    FakeHttpServer stalling;
    stalling.on("GET", "/api/tags", [](const auto&) {
        Reply r = Reply::json("{}");
        // Far longer than the health check waits, so a server that accepts the request but stays
        // silent is reported like one that isn't there.
        r.delay = std::chrono::seconds(2);
        return r;
    });
    struct Case {
        std::string url;
        std::string status, message;
        int tries = 1;  // the answering server is asked again: a busy machine can miss 250 ms once
    };
    for (const auto& c : std::initializer_list<Case>{
             {answering.base_url(), "OK", "Local LLM service active", 5},
             {"http://127.0.0.1:" + std::to_string(closed_port()), "Offline", "Local Ollama server is offline"},
             {stalling.base_url(), "Offline", "Local Ollama server is offline"},
         }) {
        sources_.local_model_url = c.url;
        auto rows = collect().components_health;
        // Stops as soon as the wanted status shows. The size is tested before rows[2] is read, and
        // a wrong size ends the loop so that the ASSERT below reports it. With tries at 1 the body
        // never runs.
        for (int i = 1; i < c.tries && rows.size() == 4 && rows[2].status != c.status; ++i) {
            rows = collect().components_health;
        }
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[2].name, "ollama");
        EXPECT_EQ(rows[2].status, c.status) << c.url;
        EXPECT_EQ(rows[2].message, c.message) << c.url;
    }
    EXPECT_EQ(answering.last_request().path, "/api/tags");

    // The address is still that of the stalling server, so the model's row is left out of these
    // checks.
    auto rows = collect().components_health;
    EXPECT_EQ(rows[0].status + " " + rows[0].message, "OK Web gateway active");
    EXPECT_EQ(rows[1].status + " " + rows[1].message, "OK Local JSON database ready");
    EXPECT_EQ(rows[3].status + " " + rows[3].message, "OK Config files loaded");  // Alpha's load wrote it
}

TEST_F(DashboardStatsTest, AHomeWithoutFoldersGivesDefaults) {
    // Removes the home after SetUp has created the database in it, so collect() meets missing
    // folders with a state that is already built.
    std::filesystem::remove_all(config::home_dir());
    auto stats = collect();
    ASSERT_EQ(stats.agents.size(), 1u);
    EXPECT_EQ(stats.agents[0].name, "Alpha");
    EXPECT_EQ(stats.agents[0].sessions_count, 1u);
    EXPECT_EQ(stats.total_sessions, 1u);
    EXPECT_EQ(stats.cost_stats.total_requests, 0u);
    EXPECT_EQ(stats.cost_stats.session_cost, 0.0);
    EXPECT_EQ(stats.channels, (std::vector<std::string>{"Web Console", "CLI Console"}));
    EXPECT_EQ(stats.components_health[1].status + " " + stats.components_health[1].message,
              "Error Storage path missing");
}

TEST_F(DashboardStatsTest, ReportsUptimePortAndMachineFigures) {
    // Moves the start back instead of waiting. The upper bound leaves 600 seconds for a slow
    // machine.
    state_.started_at -= std::chrono::seconds(3700);
    auto config = config::Config::default_config();
    config.gateway_port = 4100;
    state_.config->replace(config);
    auto stats = collect();
    EXPECT_GE(stats.uptime_seconds, 3700u);
    EXPECT_LT(stats.uptime_seconds, 3700u + 600);
    EXPECT_EQ(stats.port, 4100) << "no server of this process listens: the configured port";
    // The port comes from the first source that has one: the server that listens, then the
    // configured gateway_port, then 1627. An OwnWebPort that hasn't been set doesn't count, so
    // 4100 holds until set(5200).
    net::OwnWebPort own_web;
    state_.services.own_web_port = &own_web;
    EXPECT_EQ(collect().port, 4100) << "no server of this process listens yet";
    own_web.set(5200);
    EXPECT_EQ(collect().port, 5200) << "the port actually listened on";
    // Cleared first, as the listening port would otherwise still win over the default checked
    // below.
    state_.services.own_web_port = nullptr;
    config.gateway_port.reset();
    state_.config->replace(config);
    EXPECT_EQ(collect().port, 1627);

    // These figures differ from machine to machine, so only their ranges are checked.
    EXPECT_GE(stats.cpu_load, 0.0);
    EXPECT_LE(stats.cpu_load, 100.0);
    EXPECT_GT(stats.total_ram_gib, 0.0);
    EXPECT_GT(stats.ram_usage_mib, 0.0);
    EXPECT_NE(stats.ram_usage_mib, 45.4);
    // One figure is in MiB and the other in GiB, hence the division by 1024.
    EXPECT_LT(stats.ram_usage_mib / 1024, stats.total_ram_gib);
}

TEST_F(DashboardStatsTest, RouteAnswersTheRecord) {
    add_agent("Beta", "gemini", "flash");
    Router router(state_, route_table(), StaticFiles(temp_.path() / "static"));
    Request request = testing::make_request("GET", "/api/dashboard/stats");
    Response out = router.handle(request);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.header("Content-Type"), "application/json");
    auto body = Json::parse(out.body);
    std::vector<std::string> keys;
    // Parsed a second time because nlohmann::json sorts its keys, which would hide the order the
    // route wrote them in.
    auto ordered = nlohmann::ordered_json::parse(out.body);
    for (auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"agents", "total_agents", "total_sessions", "total_memories",
                                              "uptime_seconds", "port", "cpu_load", "ram_usage_mib", "total_ram_gib",
                                              "cost_stats", "channels", "components_health"}));
    // Beta is at index 1, since Alpha, which has no folder, takes the first row.
    EXPECT_EQ(body["agents"][1]["name"], "Beta");
    EXPECT_EQ(body["agents"][1]["provider"], "gemini");
    EXPECT_EQ(body["total_agents"], 2);
    EXPECT_EQ(body["port"], 1627);
}

}  // namespace
}  // namespace tarvenix::web
