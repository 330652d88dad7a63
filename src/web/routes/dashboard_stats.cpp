/*
 * Gathers the dashboard's figures in one blocking pass: a loop over the agent folders for activity
 * and totals, then uptime, processor load and memory, costs, channels, health and port. One
 * episode store serves both the session counts and the cost scan. The helpers deal with their own
 * read failures and hand back a default, which keeps the collector free of error paths. The
 * json_fields functions then give the record its JSON keys for the handler's answer.
 */
#include "web/routes/dashboard_stats.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/file_cache.h"
#include "common/log.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config/paths.h"
#include "db/channels.h"
#include "json/reader.h"
#include "memory/episode_log.h"
#include "memory/memory_file.h"
#include "models/universal_provider.h"
#include "net/http_client.h"
#include "net/own_chat.h"
#include "platform/system_stats.h"

namespace tarvenix::web {
namespace {

using json::field;
using json::Fields;
using json::Tag;

constexpr std::uint16_t kDefaultPort = 1627;
constexpr double kMiB = 1048576.0;
constexpr double kGiB = 1073741824.0;
constexpr double kRamWhenUnknownMib = 45.4;
constexpr double kDefaultTokenCost = 0.00000001;  // the default 0.01 per million tokens
constexpr std::int64_t kDaySeconds = 86'400;
// Thirty days of 86,400 seconds, not a calendar month.
constexpr std::int64_t kMonthSeconds = 2'592'000;
constexpr std::chrono::milliseconds kProbeTimeout{250};

// Counting means reading and parsing every value of a file that holds all the vectors (tens
// of megabytes an agent), and the browser asks every 5 seconds: a count is kept while the
// file stays as it was counted.
std::uint64_t memories_of(std::string_view agent) {
    // Static, so that the counts outlive the call that made them; a local cache would parse the
    // files again at each request. A file that cannot be read counts as 0.
    static fs::FileCache<std::uint64_t> counts;
    return counts.get(memory::memory_file_path(agent), count_memory_elements).value_or(0);
}

// The cost figures of every episode row; all zero when the table cannot be read.
CostStats scan_costs(memory::SqliteEpisodeStore& episodes, double token_cost, std::int64_t now) {
    CostStats out;
    std::map<std::string, AgentCost, std::less<>> by_agent;
    const std::int64_t day_start = now - kDaySeconds;
    const std::int64_t month_start = now - kMonthSeconds;
    auto scanned = episodes.scan_costs([&](const memory::SqliteEpisodeStore::CostRow& row) {
        // An estimate of four bytes a token, rounded down and at least 1: a task of 10 bytes and
        // an outcome of 25 give 35 / 4 = 8 tokens, two empty texts give 1.
        std::uint64_t tokens = std::max<std::uint64_t>((row.task.size() + row.outcome.size()) / 4, 1);
        double cost = static_cast<double>(tokens) * token_cost;
        auto it = by_agent.find(row.agent_name);
        if (it == by_agent.end()) {
            it = by_agent.emplace(std::string(row.agent_name), AgentCost{std::string(row.agent_name), 0, 0, 0.0}).first;
        }
        it->second.queries += 1;
        it->second.tokens += tokens;
        it->second.cost += cost;
        out.total_requests += 1;
        out.total_tokens += tokens;
        // Both windows roll back from `now` and overlap: with now = 3,000,000 the day starts at
        // 2,913,600 and the month at 408,000, so a row at 2,950,000 adds to both sums and one at
        // 2,000,000 to the monthly one alone.
        if (row.timestamp >= day_start) out.daily_cost += cost;
        if (row.timestamp >= month_start) out.monthly_cost += cost;
    });
    if (!scanned)
        log::get("tarvenix::web")->warn("Failed to read the costs of the episodes: {}", scanned.error().message());
    // Values are moved out in name order; the stable sort below then keeps that order among agents
    // of equal cost.
    for (auto& [name, cost] : by_agent) out.agent_costs.push_back(std::move(cost));
    // Costs are not-a-number only when the rate is, and then all of them are: every pair
    // compares false and the order stays as it is.
    std::stable_sort(out.agent_costs.begin(), out.agent_costs.end(),
                     [](const AgentCost& a, const AgentCost& b) { return a.cost > b.cost; });
    if (out.total_requests > 0) out.session_cost = out.daily_cost / static_cast<double>(out.total_requests);
    return out;
}

std::vector<std::string> reachable_channels() {
    std::vector<std::string> out{"Web Console", "CLI Console"};
    auto rows = db::list_channels();
    // When the channels cannot be read, the two consoles are still listed.
    if (!rows) return out;
    for (const auto& row : *rows) {
        // Channels without an agent are left out; a "whatsapp" row named Support that has one
        // shows as "Support (WHATSAPP)".
        if (row.assigned_agent) out.push_back(fmt::format("{} ({})", row.name, unicode::to_upper(row.channel_type)));
    }
    return out;
}

bool is_present(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload reports failure without throwing; a path that cannot be examined
    // counts as absent.
    return std::filesystem::exists(path, ec);
}

// Any HTTP answer means the local model server runs; its body is not read.
bool local_model_server_answers(const std::string& base_url) {
    net::ClientOptions options;
    options.connect_timeout = kProbeTimeout;
    options.total_timeout = kProbeTimeout;
    options.no_proxy = "127.0.0.1,localhost";  // a proxy cannot reach our own loopback
    net::HttpClient client(options);
    return client.send(net::Request::get(base_url + "/api/tags")).has_value();
}

// Storage and config are judged by whether the path exists, not by its content; the gateway row is
// fixed. The model server probe can hold this call for up to 250 ms.
std::vector<ComponentHealth> health_rows(const DashboardSources& sources) {
    std::vector<ComponentHealth> rows;
    rows.push_back({"gateway", "OK", "Web gateway active"});
    auto data = config::data_dir();
    rows.push_back({"storage", is_present(data) ? "OK" : "Error",
                    is_present(data) ? "Local JSON database ready" : "Storage path missing"});
    bool model_server = local_model_server_answers(sources.local_model_url);
    rows.push_back({"ollama", model_server ? "OK" : "Offline",
                    model_server ? "Local LLM service active" : "Local Ollama server is offline"});
    bool config_file = is_present(config::config_path());
    rows.push_back(
        {"config", config_file ? "OK" : "Error", config_file ? "Config files loaded" : "config.toml not found"});
    return rows;
}

}  // namespace

// A member reaches the browser only through its entry here or in the four functions below, under
// the key written there; one added to a struct without an entry is left out of the JSON.
Fields<AgentStats> json_fields(Tag<AgentStats>) {
    using R = AgentStats;
    return {"AgentStats",
            {field("name", &R::name), field("provider", &R::provider), field("model", &R::model),
             field("sessions_count", &R::sessions_count), field("memories_count", &R::memories_count)}};
}

Fields<AgentCost> json_fields(Tag<AgentCost>) {
    using R = AgentCost;
    return {
        "AgentCost",
        {field("name", &R::name), field("queries", &R::queries), field("tokens", &R::tokens), field("cost", &R::cost)}};
}

Fields<CostStats> json_fields(Tag<CostStats>) {
    using R = CostStats;
    return {"CostStats",
            {field("session_cost", &R::session_cost), field("daily_cost", &R::daily_cost),
             field("monthly_cost", &R::monthly_cost), field("total_tokens", &R::total_tokens),
             field("total_requests", &R::total_requests), field("agent_costs", &R::agent_costs)}};
}

Fields<ComponentHealth> json_fields(Tag<ComponentHealth>) {
    using R = ComponentHealth;
    return {"ComponentHealth", {field("name", &R::name), field("status", &R::status), field("message", &R::message)}};
}

Fields<DashboardStats> json_fields(Tag<DashboardStats>) {
    using R = DashboardStats;
    return {"DashboardStats",
            {field("agents", &R::agents), field("total_agents", &R::total_agents),
             field("total_sessions", &R::total_sessions), field("total_memories", &R::total_memories),
             field("uptime_seconds", &R::uptime_seconds), field("port", &R::port), field("cpu_load", &R::cpu_load),
             field("ram_usage_mib", &R::ram_usage_mib), field("total_ram_gib", &R::total_ram_gib),
             field("cost_stats", &R::cost_stats), field("channels", &R::channels),
             field("components_health", &R::components_health)}};
}

// Malformed text makes the whole count 0 rather than a partial one. "[1,[2,3],{}]" gives 3, since
// a nested array is skipped as one element; "[1,2] x" gives 0, because the text after the array
// fails at_end.
std::uint64_t count_memory_elements(std::string_view text) {
    if (!utf8::is_valid(text)) return 0;
    json::Reader reader(text);
    if (reader.peek() != '[' || !reader.begin_array()) return 0;
    std::uint64_t count = 0;
    for (bool first = true;; first = false) {
        auto next = reader.next_element(first);
        if (next == json::Reader::Next::Failed) return 0;
        if (next == json::Reader::Next::End) break;
        if (!reader.skip_value()) return 0;
        ++count;
    }
    reader.end_container();
    return reader.at_end() ? count : 0;
}

DashboardStats collect_dashboard_stats(const AppState& state, const DashboardSources& sources) {
    DashboardStats out;
    memory::SqliteEpisodeStore episodes;

    // A session count that cannot be read falls back to 1 and a memory count to 0, and both go
    // into the totals.
    for (auto& name : config::list_agent_folders()) {
        config::Config config = config::load_agent_config(name);
        // The model of the agent's chats, which a stored provider record may set.
        AgentStats row{name, config.llm_provider, models::resolved_model(config, state.provider_records.get()),
                       episodes.count_sessions(name).value_or(1), memories_of(name)};
        out.total_sessions += row.sessions_count;
        out.total_memories += row.memories_count;
        out.agents.push_back(std::move(row));
    }
    out.total_agents = out.agents.size();

    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started_at);
    // Guarded because a negative count turned into an unsigned type would wrap to a huge uptime.
    out.uptime_seconds = up.count() > 0 ? static_cast<std::uint64_t>(up.count()) : 0;

    // Handlers run on the blocking pool, so the wait between the readings holds no I/O thread.
    auto before = platform::read_cpu_times();
    std::this_thread::sleep_for(sources.cpu_interval);
    auto after = platform::read_cpu_times();
    // The load needs both readings; if either fails the figure is 0.
    out.cpu_load = before && after ? platform::cpu_load_percent(*before, *after) : 0.0;
    auto resident = platform::process_resident_bytes();
    // 104,857,600 resident bytes give 100 MiB. An unknown size shows the fixed fallback, while
    // unknown installed memory below shows 0.
    out.ram_usage_mib = resident ? static_cast<double>(*resident) / kMiB : kRamWhenUnknownMib;
    auto installed = platform::total_memory_bytes();
    out.total_ram_gib = installed ? static_cast<double>(*installed) / kGiB : 0.0;

    // The price per million tokens becomes a price per token: 0.01 gives 0.00000001. It comes from
    // the server's configuration, so one rate applies to the episodes of every agent.
    double token_cost = state.config->read([](const config::Config& c) {
        return c.cost_per_million_tokens ? *c.cost_per_million_tokens / 1'000'000.0 : kDefaultTokenCost;
    });
    out.cost_stats = scan_costs(episodes, token_cost, sources.now.value_or(unix_seconds()));
    out.channels = reachable_channels();
    out.components_health = health_rows(sources);

    // The port actually listened on; the configured one only when no server of this
    // process listens (a changed gateway_port takes effect at the next start).
    const net::OwnWebPort* own_web_port = state.services.own_web_port;
    // Port 0 stands for "not listening", as does a missing own_web_port.
    if (std::uint16_t own = own_web_port ? own_web_port->get() : 0; own != 0) {
        out.port = own;
    } else {
        out.port = state.config->read([](const config::Config& c) { return c.gateway_port.value_or(kDefaultPort); });
    }
    return out;
}

Response dashboard_stats_handler(const AppState& state, RouteInput&) {
    return Response::from(write_json_answer(collect_dashboard_stats(state)));
}

}  // namespace tarvenix::web
