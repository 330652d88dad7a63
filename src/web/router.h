// The route table of the HTTP API as data: method, path pattern, the handler's name, what is
// taken from the query or body before the handler runs, and the handler. The router matches
// a request segment by segment, takes its inputs (path, then query, then body; a refusal
// answers instead of the handler) and sends every unknown path to the static files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/app_state.h"
#include "web/http.h"
#include "web/requests.h"
#include "web/static_files.h"

namespace tarvenix::web {

using QueryRecord = std::variant<std::monostate, EpisodesQuery, WhatsAppVerifyQuery>;
using BodyRecord =
    std::variant<std::monostate, nlohmann::json, ChatRequest, ModelsRequest, ApprovalRequest, config::Config,
                 CreateAgentRequest, UpdatePersonaRequest, AddMemoryRequest, ForceRunHeartbeatRequest,
                 CreateReminderRequest, SaveAgentSkillsPayload, db::Skill, db::Credential, db::CustomTool,
                 SaveLlmProviderRequest, SaveChannelRequest, UserProfilePayload>;

// What a handler receives besides the state: the request and its inputs, already taken.
struct RouteInput {
    Request& request;
    std::vector<std::pair<std::string_view, std::string>> params;  // percent-decoded, in path order
    QueryRecord query;
    BodyRecord body;

    // The decoded parameter of that name; empty when the route has none.
    std::string_view param(std::string_view name) const;
};

using RouteHandler = std::function<Response(const AppState&, RouteInput&)>;
// Takes the query or the body into `input`; a refusal when it cannot.
using TakeInputs = std::optional<Rejection> (*)(Request&, RouteInput&);

struct Route {
    std::string_view method;   // "GET", "POST", "DELETE"
    std::string_view pattern;  // "/api/agents/:agent_name/config"
    std::string_view name;     // the handler's name
    TakeInputs take;           // null: nothing is taken and no body is read
    RouteHandler handler;
};

// Every route, in registration order.
std::vector<Route> route_table();

// Status 501 with {"error":"Not implemented yet"}: the handler of a route whose work is not
// written yet.
Response not_implemented();

class Router {
public:
    Router(AppState state, std::vector<Route> routes, StaticFiles fallback);

    Response handle(Request& request) const;

private:
    struct Path {
        std::vector<std::string_view> segments;  // ":name" for a parameter
        std::vector<size_t> routes;              // indices into routes_, in table order
        std::string allow;                       // "GET,HEAD,POST"
    };
    const Path* match(std::string_view path, std::vector<std::string_view>& raw_params) const;

    AppState state_;
    std::vector<Route> routes_;
    std::vector<Path> paths_;
    StaticFiles fallback_;
};

}  // namespace tarvenix::web
