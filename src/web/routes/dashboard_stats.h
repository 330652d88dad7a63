// The dashboard's figures: the agents with their activity, the server's uptime and port, the
// machine's load and memory, cost estimates from the episode log, the ways in which the
// program can be reached and the health rows. Gathered afresh at each call; a source that
// cannot be read gives its default figure, so the call never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "web/router.h"

namespace tarvenix::web {

struct AgentStats {
    std::string name;
    std::string provider;
    std::string model;
    std::uint64_t sessions_count = 0;
    std::uint64_t memories_count = 0;
};

struct AgentCost {
    std::string name;
    std::uint64_t queries = 0;
    std::uint64_t tokens = 0;
    double cost = 0;
};

struct CostStats {
    double session_cost = 0;
    double daily_cost = 0;
    double monthly_cost = 0;
    std::uint64_t total_tokens = 0;
    std::uint64_t total_requests = 0;
    std::vector<AgentCost> agent_costs;  // highest cost first
};

// status: "OK", "Error" or "Offline".
struct ComponentHealth {
    std::string name;
    std::string status;
    std::string message;
};

struct DashboardStats {
    std::vector<AgentStats> agents;
    std::uint64_t total_agents = 0;
    std::uint64_t total_sessions = 0;
    std::uint64_t total_memories = 0;
    std::uint64_t uptime_seconds = 0;
    std::uint16_t port = 0;
    double cpu_load = 0;
    double ram_usage_mib = 0;
    double total_ram_gib = 0;
    CostStats cost_stats;
    std::vector<std::string> channels;
    std::vector<ComponentHealth> components_health;  // gateway, storage, ollama, config
};

json::Fields<AgentStats> json_fields(json::Tag<AgentStats>);
json::Fields<AgentCost> json_fields(json::Tag<AgentCost>);
json::Fields<CostStats> json_fields(json::Tag<CostStats>);
json::Fields<ComponentHealth> json_fields(json::Tag<ComponentHealth>);
json::Fields<DashboardStats> json_fields(json::Tag<DashboardStats>);

// What the collector reaches outside the home folder; tests point it elsewhere.
struct DashboardSources {
    // The local model server, asked for "/api/tags" with a 250 ms limit on the whole request.
    std::string local_model_url = "http://127.0.0.1:11434";
    // Between the two processor readings.
    std::chrono::milliseconds cpu_interval{100};
    // The Unix time the cost windows end at; none: the clock.
    std::optional<std::int64_t> now;
};

// Blocks for the processor interval and the probe; run it off the I/O threads.
DashboardStats collect_dashboard_stats(const AppState& state, const DashboardSources& sources = {});

// The number of elements of a memory file's text: 0 unless it is UTF-8 holding one JSON
// array (white space around it allowed). The elements are checked for syntax only.
std::uint64_t count_memory_elements(std::string_view text);

// GET /api/dashboard/stats: the collected record, status 200.
Response dashboard_stats_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
