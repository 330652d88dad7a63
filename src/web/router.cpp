/*
 * Turns an HTTP request into one handler call, driven by a table of routes. The constructor groups
 * the table's rows by pattern. For each request, handle finds the pattern by comparing path
 * segments, picks the row by method, decodes the path parameters, runs the row's take function and
 * then calls the handler with the shared state. Any step can end the request early: an unmatched
 * path goes to the static files, an unserved method gets 405, and an input that cannot be taken is
 * answered with its Rejection.
 */
#include "web/router.h"

#include "web/routes/agent_routes.h"
#include "web/routes/appearance_routes.h"
#include "web/routes/channel_routes.h"
#include "web/routes/chat_routes.h"
#include "web/routes/credential_routes.h"
#include "web/routes/dashboard_stats.h"
#include "web/routes/doctor_routes.h"
#include "web/routes/episode_routes.h"
#include "web/event_stream.h"
#include "web/routes/heartbeat_routes.h"
#include "web/routes/memory_routes.h"
#include "web/routes/persona_routes.h"
#include "web/routes/profile_routes.h"
#include "web/routes/provider_routes.h"
#include "web/routes/reminder_routes.h"
#include "web/routes/settings_routes.h"
#include "web/routes/skill_routes.h"
#include "web/routes/tool_catalogue.h"
#include "web/routes/update_routes.h"

namespace tarvenix::web {
namespace {

// Parses the request body as T and stores it in the variant, whose active alternative then becomes
// T. The handler must read it back with std::get of the same T, so the type in the table row and
// the one in the handler have to change together; a mismatch compiles and throws
// std::bad_variant_access at run time. T must also be an alternative of BodyRecord.
template <typename T>
std::optional<Rejection> body(Request& request, RouteInput& input) {
    auto content_type = request.header("Content-Type");
    // A request without a body is parsed as empty text, so extract_json_body decides for both
    // cases and the handler is not entered with an unset record.
    auto value = request.body ? extract_json_body<T>(content_type, request.body)
                              : extract_json_body<T>(content_type, std::string_view());
    if (!value) return std::move(value.error());
    input.body = std::move(*value);
    return std::nullopt;
}

// The query-string counterpart of body, with the same pairing rule: T must be an alternative of
// QueryRecord and the type the handler asks for.
template <typename T>
std::optional<Rejection> query(Request& request, RouteInput& input) {
    auto value = extract_query<T>(request.query);
    if (!value) return std::move(value.error());
    input.query = std::move(*value);
    return std::nullopt;
}

using Json = nlohmann::json;

// Cuts a path at each slash and keeps empty pieces: "/api/agents" gives "api", "agents", while
// "/api/agents/" gives a third, empty segment and so does not match the same pattern. The path
// must start with a slash, since the first character is dropped unseen; match checks this for
// requests, and patterns in the table must keep to it. The pieces are views into the caller's text
// and must not outlive it.
std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    path.remove_prefix(1);
    for (;;) {
        size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

// A linear scan, as a route has few parameters. The view points into params, so it is valid only
// while this RouteInput lives and its params stay unchanged.
std::string_view RouteInput::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    return {};
}

Response not_implemented() { return Response::from(write_json_answer(Json{{"error", "Not implemented yet"}}, 501)); }

// The take column must name the type its handler reads from the input. Rows with an identical
// pattern share one path entry, so their parameter names must agree too: "/api/x/:id" and
// "/api/x/:name" would become two entries, and requests would only ever reach the first. Method,
// pattern and name are views, here of string literals that live as long as the program.
std::vector<Route> route_table() {
    return {
        {"POST", "/api/chat", "chat_handler", body<ChatRequest>, chat_handler},
        {"GET", "/api/update/check", "check_update_handler", nullptr, check_update_handler},
        {"POST", "/api/update/trigger", "trigger_update_handler", nullptr, trigger_update_handler},
        {"GET", "/api/events/ws", "events_ws_handler", nullptr, events_ws_handler},
        {"GET", "/api/settings", "get_settings_handler", nullptr, get_settings_handler},
        {"POST", "/api/settings", "save_settings_handler", body<config::Config>, save_settings_handler},
        {"POST", "/api/reload", "reload_handler", nullptr, reload_handler},
        {"POST", "/api/models", "list_models_handler", body<ModelsRequest>, list_models_handler},
        {"POST", "/api/approve", "approve_handler", body<ApprovalRequest>, approve_handler},
        {"GET", "/api/dashboard/stats", "dashboard_stats_handler", nullptr, dashboard_stats_handler},
        {"GET", "/api/agents", "list_agents_handler", nullptr, list_agents_handler},
        {"POST", "/api/agents", "create_agent_handler", body<CreateAgentRequest>, create_agent_handler},
        {"DELETE", "/api/agents/:agent_name", "delete_agent_handler", nullptr, delete_agent_handler},
        {"GET", "/api/agents/:agent_name/config", "get_agent_config_handler", nullptr, get_agent_config_handler},
        {"POST", "/api/agents/:agent_name/config", "save_agent_config_handler", body<config::Config>,
         save_agent_config_handler},
        {"GET", "/api/agents/:agent_name/persona", "get_agent_persona_handler", nullptr, get_agent_persona_handler},
        {"POST", "/api/agents/:agent_name/persona/:filename", "update_agent_persona_handler",
         body<UpdatePersonaRequest>, update_agent_persona_handler},
        {"GET", "/api/agents/:agent_name/memory", "list_agent_memories_handler", nullptr, list_agent_memories_handler},
        {"POST", "/api/agents/:agent_name/memory", "add_agent_memory_handler", body<AddMemoryRequest>,
         add_agent_memory_handler},
        {"DELETE", "/api/agents/:agent_name/memory", "clear_agent_memory_handler", nullptr, clear_agent_memory_handler},
        {"DELETE", "/api/agents/:agent_name/memory/:id", "delete_agent_memory_handler", nullptr,
         delete_agent_memory_handler},
        {"GET", "/api/agents/:agent_name/episodes", "list_agent_episodes_handler", query<EpisodesQuery>,
         list_agent_episodes_handler},
        {"GET", "/api/agents/:agent_name/sessions", "list_agent_sessions_handler", nullptr,
         list_agent_sessions_handler},
        {"GET", "/api/doctor", "doctor_handler", nullptr, doctor_handler},
        {"POST", "/api/doctor/fix", "doctor_fix_handler", nullptr, doctor_fix_handler},
        {"GET", "/api/heartbeat/history", "heartbeat_history_handler", nullptr, heartbeat_history_handler},
        {"POST", "/api/heartbeat/run", "run_heartbeat_handler", body<ForceRunHeartbeatRequest>, run_heartbeat_handler},
        {"GET", "/api/reminders", "list_reminders_handler", nullptr, list_reminders_handler},
        {"POST", "/api/reminders", "create_reminder_handler", body<CreateReminderRequest>, create_reminder_handler},
        {"DELETE", "/api/reminders/:id", "complete_reminder_handler", nullptr, complete_reminder_handler},
        {"GET", "/api/appearance", "get_appearance_handler", nullptr, get_appearance_handler},
        {"POST", "/api/appearance", "save_appearance_handler", body<Json>, save_appearance_handler},
        {"GET", "/api/themes", "list_themes_handler", nullptr, list_themes_handler},
        {"POST", "/api/themes", "save_theme_handler", body<Json>, save_theme_handler},
        {"DELETE", "/api/themes/:id", "delete_theme_handler", nullptr, delete_theme_handler},
        {"GET", "/api/skills", "list_skills_handler", nullptr, list_skills_handler},
        {"POST", "/api/skills", "save_skill_handler", body<db::Skill>, save_skill_handler},
        {"DELETE", "/api/skills/:id", "delete_skill_handler", nullptr, delete_skill_handler},
        {"GET", "/api/agents/:agent_name/skills", "get_agent_skills_handler", nullptr, get_agent_skills_handler},
        {"POST", "/api/agents/:agent_name/skills", "set_agent_skills_handler", body<SaveAgentSkillsPayload>,
         set_agent_skills_handler},
        {"GET", "/api/credentials", "list_credentials_handler", nullptr, list_credentials_handler},
        {"POST", "/api/credentials", "save_credential_handler", body<db::Credential>, save_credential_handler},
        {"DELETE", "/api/credentials/:id", "delete_credential_handler", nullptr, delete_credential_handler},
        {"GET", "/api/tools", "list_tools_handler", nullptr, list_tools_handler},
        {"POST", "/api/tools/custom", "save_custom_tool_handler", body<db::CustomTool>, save_custom_tool_handler},
        {"DELETE", "/api/tools/custom/:id", "delete_custom_tool_handler", nullptr, delete_custom_tool_handler},
        {"GET", "/api/llm_providers", "list_llm_providers_handler", nullptr, list_llm_providers_handler},
        {"POST", "/api/llm_providers", "save_llm_provider_handler", body<SaveLlmProviderRequest>,
         save_llm_provider_handler},
        {"DELETE", "/api/llm_providers/:name", "delete_llm_provider_handler", nullptr, delete_llm_provider_handler},
        {"GET", "/api/user_profile", "get_user_profile_handler", nullptr, get_user_profile_handler},
        {"POST", "/api/user_profile", "save_user_profile_handler", body<UserProfilePayload>, save_user_profile_handler},
        {"GET", "/api/channels", "list_channels_handler", nullptr, list_channels_handler},
        {"POST", "/api/channels", "save_channel_handler", body<SaveChannelRequest>, save_channel_handler},
        {"DELETE", "/api/channels/:id", "delete_channel_handler", nullptr, delete_channel_handler},
        {"GET", "/api/memory", "list_memories_handler", nullptr, list_memories_handler},
        {"POST", "/api/memory", "add_memory_handler", body<AddMemoryRequest>, add_memory_handler},
        {"DELETE", "/api/memory", "clear_memories_handler", nullptr, clear_memories_handler},
        {"DELETE", "/api/memory/:id", "delete_memory_handler", nullptr, delete_memory_handler},
        {"GET", "/api/persona", "get_persona_handler", nullptr, get_persona_handler},
        {"POST", "/api/persona/:filename", "update_persona_handler", body<UpdatePersonaRequest>,
         update_persona_handler},
        {"GET", "/api/webhook/whatsapp", "whatsapp_verify_handler", query<WhatsAppVerifyQuery>,
         whatsapp_verify_handler},
        // No body taken: the hook checks the signature over the raw body.
        {"POST", "/api/webhook/whatsapp", "whatsapp_webhook_handler", nullptr,
         [](const AppState& state, RouteInput& in) {
             // The hook is optional in the state; without one the route still exists and answers
             // 501. It gets the request itself, with its body not yet consumed by a take function.
             return state.whatsapp_webhook ? state.whatsapp_webhook(state, in.request) : not_implemented();
         }},
    };
}

// Groups the routes by pattern, so that a path is matched once and its methods are compared
// afterwards. Each Path holds indices into routes_ and segment views into the pattern text, which
// therefore has to outlive the router.
Router::Router(AppState state, std::vector<Route> routes, StaticFiles fallback)
    : state_(std::move(state)), routes_(std::move(routes)), fallback_(std::move(fallback)) {
    for (size_t i = 0; i < routes_.size(); ++i) {
        auto segments = split_segments(routes_[i].pattern);
        Path* path = nullptr;
        for (Path& p : paths_) {
            if (p.segments == segments) path = &p;
        }
        // The pointer is used only within this round: a later emplace_back may move the elements
        // of paths_.
        if (!path) path = &paths_.emplace_back(Path{std::move(segments), {}, {}});
        path->routes.push_back(i);
        std::string_view method = routes_[i].method;
        if (!path->allow.empty()) path->allow += ',';
        path->allow += method;
        // HEAD is listed beside GET because handle serves it with the GET route. For
        // "/api/agents", with GET and POST rows, the finished value is "GET,HEAD,POST".
        if (method == "GET") path->allow += ",HEAD";
    }
}

// Returns the first pattern, in table order, whose segments all fit, and fills raw_params with the
// still encoded parameter texts. First match wins, so a literal pattern that overlaps a parameter
// pattern of the same length must stand before it in the table. When null is returned, raw_params
// may hold leftovers and must not be used.
const Router::Path* Router::match(std::string_view path, std::vector<std::string_view>& raw_params) const {
    if (path.empty() || path.front() != '/') return nullptr;
    auto segments = split_segments(path);
    for (const Path& p : paths_) {
        if (p.segments.size() != segments.size()) continue;
        // Drops what a failed candidate collected. For "/api/agents/Alpha/memory/7" the
        // persona/:filename pattern is tried first and pushes "Alpha" before it fails; without the
        // clear, the list would be "Alpha", "Alpha", "7" and :id would be read as "Alpha".
        raw_params.clear();
        bool same = true;
        for (size_t i = 0; same && i < segments.size(); ++i) {
            std::string_view want = p.segments[i];
            if (want.starts_with(':')) {
                // A parameter needs at least one character, so "/api/reminders/" does not reach
                // the :id route with an empty id.
                same = !segments[i].empty();
                raw_params.push_back(segments[i]);
            } else {
                same = want == segments[i];
            }
        }
        if (same) return &p;
    }
    return nullptr;
}

Response Router::handle(Request& request) const {
    std::vector<std::string_view> raw_params;
    const Path* path = match(request.path, raw_params);
    // The path is judged before the method, so an unknown path goes to the static files whatever
    // its method is, and 405 is left for known paths.
    if (!path) return fallback_.serve(request);

    const Route* route = nullptr;
    // The loop does not stop at a hit: of two rows with the same pattern and method, the later one
    // wins.
    for (size_t i : path->routes) {
        if (routes_[i].method == request.method) route = &routes_[i];
    }
    // An explicit HEAD row would take precedence; otherwise the GET handler runs in full, with any
    // side effects it has.
    if (!route && request.method == "HEAD") {
        for (size_t i : path->routes) {
            if (routes_[i].method == "GET") route = &routes_[i];
        }
    }
    if (!route) {
        Response r;
        r.status = 405;
        r.set_header("Allow", path->allow);
        return r;
    }

    RouteInput input{request, {}, {}, {}};
    size_t next = 0;
    // Walks the pattern in the same order as match filled raw_params, so next always points at the
    // text belonging to this name. Decoding comes only after the split, which keeps an encoded
    // slash inside one parameter: "a%2Fb" is a single segment here.
    for (std::string_view segment : path->segments) {
        if (!segment.starts_with(':')) continue;
        std::string_view name = segment.substr(1);
        auto decoded = decode_path_param(name, raw_params[next++]);
        if (!decoded) return Response::from(std::move(decoded.error()));
        input.params.emplace_back(name, std::move(*decoded));
    }
    // Runs after the parameters, so a bad path is refused before the body is parsed. A returned
    // value means refusal, and the handler is not called.
    if (route->take) {
        if (auto refused = route->take(request, input)) return Response::from(std::move(*refused));
    }
    return route->handler(state_, input);
}

}  // namespace tarvenix::web
