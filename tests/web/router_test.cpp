/*
 * Sends requests built in memory through Router and checks where they end: at a handler, at a 405,
 * at the static files, or at a refusal of their input. Most tests replace the handlers of
 * route_table() with recorders that answer with their own name and parameters, so the response
 * body tells which route matched. The last two tests keep the real handlers, to see real answers
 * and the WhatsApp hook. kPairs and kBodyRoutes are written out by hand as the expectation, so a
 * route that is renamed, moved or given another body record must be changed there too.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "support/temp_home.h"
#include "web_kit.h"

namespace tarvenix::web {
namespace {

using testing::BodyProbe;
using testing::json_type;
using testing::make_request;

// The content of the one static file the fixture writes. Seeing it in an answer proves that the
// request fell through to the static files.
constexpr std::string_view kNotFoundPage = "<html>the page</html>";

// The API as the browser and the program's own callers rely on it, in registration order:
// method and a concrete path, and the handler it must reach. The table may hold more.
struct Pair {
    std::string_view method, path, handler;
};
// The order is part of the expectation: the registration test searches the table forwards only, so
// a new line belongs where its route is registered. Single capital letters in the paths fill the
// pattern's parameters.
constexpr Pair kPairs[] = {
    {"POST", "/api/chat", "chat_handler"},
    {"GET", "/api/update/check", "check_update_handler"},
    {"POST", "/api/update/trigger", "trigger_update_handler"},
    {"GET", "/api/events/ws", "events_ws_handler"},
    {"GET", "/api/settings", "get_settings_handler"},
    {"POST", "/api/settings", "save_settings_handler"},
    {"POST", "/api/reload", "reload_handler"},
    {"POST", "/api/models", "list_models_handler"},
    {"POST", "/api/approve", "approve_handler"},
    {"GET", "/api/dashboard/stats", "dashboard_stats_handler"},
    {"GET", "/api/agents", "list_agents_handler"},
    {"POST", "/api/agents", "create_agent_handler"},
    {"DELETE", "/api/agents/A", "delete_agent_handler"},
    {"GET", "/api/agents/A/config", "get_agent_config_handler"},
    {"POST", "/api/agents/A/config", "save_agent_config_handler"},
    {"GET", "/api/agents/A/persona", "get_agent_persona_handler"},
    {"POST", "/api/agents/A/persona/F", "update_agent_persona_handler"},
    {"GET", "/api/agents/A/memory", "list_agent_memories_handler"},
    {"POST", "/api/agents/A/memory", "add_agent_memory_handler"},
    {"DELETE", "/api/agents/A/memory", "clear_agent_memory_handler"},
    {"DELETE", "/api/agents/A/memory/I", "delete_agent_memory_handler"},
    {"GET", "/api/agents/A/episodes", "list_agent_episodes_handler"},
    {"GET", "/api/agents/A/sessions", "list_agent_sessions_handler"},
    {"GET", "/api/doctor", "doctor_handler"},
    {"POST", "/api/doctor/fix", "doctor_fix_handler"},
    {"GET", "/api/heartbeat/history", "heartbeat_history_handler"},
    {"POST", "/api/heartbeat/run", "run_heartbeat_handler"},
    {"GET", "/api/reminders", "list_reminders_handler"},
    {"POST", "/api/reminders", "create_reminder_handler"},
    {"DELETE", "/api/reminders/I", "complete_reminder_handler"},
    {"GET", "/api/appearance", "get_appearance_handler"},
    {"POST", "/api/appearance", "save_appearance_handler"},
    {"GET", "/api/themes", "list_themes_handler"},
    {"POST", "/api/themes", "save_theme_handler"},
    {"DELETE", "/api/themes/I", "delete_theme_handler"},
    {"GET", "/api/skills", "list_skills_handler"},
    {"POST", "/api/skills", "save_skill_handler"},
    {"DELETE", "/api/skills/I", "delete_skill_handler"},
    {"GET", "/api/agents/A/skills", "get_agent_skills_handler"},
    {"POST", "/api/agents/A/skills", "set_agent_skills_handler"},
    {"GET", "/api/credentials", "list_credentials_handler"},
    {"POST", "/api/credentials", "save_credential_handler"},
    {"DELETE", "/api/credentials/I", "delete_credential_handler"},
    {"GET", "/api/tools", "list_tools_handler"},
    {"POST", "/api/tools/custom", "save_custom_tool_handler"},
    {"DELETE", "/api/tools/custom/I", "delete_custom_tool_handler"},
    {"GET", "/api/llm_providers", "list_llm_providers_handler"},
    {"POST", "/api/llm_providers", "save_llm_provider_handler"},
    {"DELETE", "/api/llm_providers/N", "delete_llm_provider_handler"},
    {"GET", "/api/user_profile", "get_user_profile_handler"},
    {"POST", "/api/user_profile", "save_user_profile_handler"},
    {"GET", "/api/channels", "list_channels_handler"},
    {"POST", "/api/channels", "save_channel_handler"},
    {"DELETE", "/api/channels/I", "delete_channel_handler"},
    {"GET", "/api/memory", "list_memories_handler"},
    {"POST", "/api/memory", "add_memory_handler"},
    {"DELETE", "/api/memory", "clear_memories_handler"},
    {"DELETE", "/api/memory/I", "delete_memory_handler"},
    {"GET", "/api/persona", "get_persona_handler"},
    {"POST", "/api/persona/F", "update_persona_handler"},
    {"GET", "/api/webhook/whatsapp", "whatsapp_verify_handler"},
    {"POST", "/api/webhook/whatsapp", "whatsapp_webhook_handler"},
};

// The routes that take a JSON body, with the record it becomes ("" for any JSON value).
struct BodyRoute {
    // The record is the name the deserializer prints after "expected struct", so it has no
    // namespace: db::Skill appears as Skill.
    std::string_view method, path, record;
};
// A route of kPairs that reads a JSON body must be listed here as well, or the body test treats it
// as one that must leave the body alone.
constexpr BodyRoute kBodyRoutes[] = {
    {"POST", "/api/chat", "ChatRequest"},
    {"POST", "/api/settings", "Config"},
    {"POST", "/api/models", "ModelsRequest"},
    {"POST", "/api/approve", "ApprovalRequest"},
    {"POST", "/api/agents", "CreateAgentRequest"},
    {"POST", "/api/agents/A/config", "Config"},
    {"POST", "/api/agents/A/persona/F", "UpdatePersonaRequest"},
    {"POST", "/api/agents/A/memory", "AddMemoryRequest"},
    {"POST", "/api/heartbeat/run", "ForceRunHeartbeatRequest"},
    {"POST", "/api/reminders", "CreateReminderRequest"},
    {"POST", "/api/appearance", ""},
    {"POST", "/api/themes", ""},
    {"POST", "/api/skills", "Skill"},
    {"POST", "/api/agents/A/skills", "SaveAgentSkillsPayload"},
    {"POST", "/api/credentials", "Credential"},
    {"POST", "/api/tools/custom", "CustomTool"},
    {"POST", "/api/llm_providers", "SaveLlmProviderRequest"},
    {"POST", "/api/user_profile", "UserProfilePayload"},
    {"POST", "/api/channels", "SaveChannelRequest"},
    {"POST", "/api/memory", "AddMemoryRequest"},
    {"POST", "/api/persona/F", "UpdatePersonaRequest"},
};

// Every handler replaced by one that names itself and shows what it was given.
std::vector<Route> recording_table(bool keep_takes) {
    auto routes = route_table();
    for (Route& r : routes) {
        // Without its take step a route asks for neither body nor query, so a bare request reaches
        // the recorder instead of being refused with 415, 422 or 400.
        if (!keep_takes) r.take = nullptr;
        // The name is copied into the closure as its own string, so the recorder does not depend
        // on the Route it was made from.
        r.handler = [name = std::string(r.name)](const AppState&, RouteInput& in) {
            std::string seen = name;
            for (const auto& [key, value] : in.params) seen += " " + std::string(key) + "=" + value;
            // A monostate means that no body was taken for this route, so the "+body" mark tells
            // whether the take step ran and delivered one.
            if (!std::holds_alternative<std::monostate>(in.body)) seen += " +body";
            return Response::text(200, seen);
        };
    }
    return routes;
}

// Gives each test a temporary directory with a static folder that holds nothing but index.html.
class RouterTest : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override { temp_.write("static/index.html", kNotFoundPage); }

    // Takes the table by value and moves it into the router. Tests that also inspect the table
    // call route_table() again for their own copy.
    Router router(std::vector<Route> routes) const {
        return Router(testing::make_test_state(), std::move(routes), StaticFiles(temp_.path() / "static"));
    }
};

// The pattern with each parameter filled in, and the parameters as the handler sees them.
std::pair<std::string, std::string> concrete(std::string_view pattern) {
    // For a pattern such as "/api/agents/:agent_name/config" this returns the path
    // "/api/agents/A/config" and the text " agent_name=A". The text has the recorder's own format,
    // leading space included, so it can be appended to the handler's name and compared directly.
    std::string path, params;
    // Starts at 1 to skip the leading slash. With <= a trailing slash still yields an empty last
    // segment: for "/a/" the second round has at = 3, equal to the size, and adds the final "/".
    for (size_t at = 1; at <= pattern.size();) {
        // After the last slash find returns npos, which min turns into the end of the pattern.
        size_t end = std::min(pattern.find('/', at), pattern.size());
        std::string_view segment = pattern.substr(at, end - at);
        if (segment.starts_with(':')) {
            params += " " + std::string(segment.substr(1)) + "=A";
            segment = "A";
        }
        path += "/" + std::string(segment);
        at = end + 1;
    }
    return {path, params};
}

// Whatever the table holds: no method and pattern twice, no handler name twice, and each
// route reached by its own requests, none shadowed by another's pattern.
TEST_F(RouterTest, EveryRouteOfTheTableReachesItsOwnHandlerAndHeadRunsGet) {
    // The real table is kept beside the recording one because the check that a route has a handler
    // would prove nothing on recorders.
    const auto table = route_table();
    ASSERT_FALSE(table.empty());
    Router r = router(recording_table(false));
    std::set<std::pair<std::string_view, std::string_view>> pairs;
    std::set<std::string_view> names;
    for (const Route& route : table) {
        // insert reports false in second when the pair is already in the set, which is how a
        // duplicate is found.
        EXPECT_TRUE(pairs.insert({route.method, route.pattern}).second) << route.method << " " << route.pattern;
        EXPECT_TRUE(names.insert(route.name).second) << route.name;
        EXPECT_TRUE(route.handler) << route.name;
        auto [path, params] = concrete(route.pattern);
        Request req = make_request(std::string(route.method), path);
        Response out = r.handle(req);
        EXPECT_EQ(out.status, 200) << route.method << " " << path;
        // The whole body is compared. A route shadowed by an earlier pattern would answer with the
        // other route's name or parameters, for instance a fixed path caught by a parameter.
        EXPECT_EQ(out.body, std::string(route.name) + params) << route.method << " " << path;
        if (route.method == "GET") {
            Request head = make_request("HEAD", path);
            // The router hands back GET's full body for HEAD as well; it does not cut it here.
            EXPECT_EQ(r.handle(head).body, out.body) << "HEAD " << path;
        }
    }
}

TEST_F(RouterTest, EveryKnownPairReachesItsHandlerInRegistrationOrder) {
    const auto table = route_table();
    Router r = router(recording_table(false));
    size_t next = 0;  // kPairs is a subsequence of the table
    // next stays on the route it found and moves on only when the following name differs. If a
    // name is missing or registered too early, next runs to the end of the table and all later
    // pairs fail too, so the first failure is the one to read.
    for (const auto& [method, path, handler] : kPairs) {
        while (next < table.size() && table[next].name != handler) ++next;
        EXPECT_LT(next, table.size()) << handler << " missing or out of registration order";
        // Keeps the index in range after a failed search; the request below is still sent, so
        // routing is checked apart from order.
        if (next < table.size()) {
            EXPECT_EQ(table[next].method, method) << handler;
        }
        Request req = make_request(std::string(method), path);
        Response out = r.handle(req);
        EXPECT_EQ(out.status, 200) << method << " " << path;
        // Drops the parameters from the first space on. Without parameters find gives npos and
        // substr keeps the whole name.
        EXPECT_EQ(out.body.substr(0, out.body.find(' ')), handler) << method << " " << path;
    }
}

TEST_F(RouterTest, OtherMethodsOfAKnownPathAnswer405WithItsMethods) {
    Router r = router(recording_table(false));
    struct Case {
        std::string_view method, path, allow;
    };
    // Allow lists the methods of the path in registration order, with HEAD right after GET. For
    // the agent memory path GET, POST and DELETE become "GET,HEAD,POST,DELETE". HEAD comes with
    // GET alone, so on a path that has just DELETE it is answered 405 like any other method.
    for (auto [method, path, allow] : std::initializer_list<Case>{
             {"PUT", "/api/chat", "POST"},
             {"GET", "/api/chat", "POST"},
             {"DELETE", "/api/persona", "GET,HEAD"},
             {"POST", "/api/events/ws", "GET,HEAD"},
             {"PATCH", "/api/agents", "GET,HEAD,POST"},
             {"PUT", "/api/agents/A/memory", "GET,HEAD,POST,DELETE"},
             {"GET", "/api/agents/A", "DELETE"},
             {"HEAD", "/api/memory/I", "DELETE"},
             {"OPTIONS", "/api/webhook/whatsapp", "GET,HEAD,POST"},
         }) {
        Request req = make_request(std::string(method), path);
        Response out = r.handle(req);
        EXPECT_EQ(out.status, 405) << method << " " << path;
        EXPECT_EQ(out.header("Allow"), allow) << method << " " << path;
        EXPECT_EQ(out.body, "") << method << " " << path;
    }
}

TEST_F(RouterTest, PathsOutsideTheTableGoToTheStaticFiles) {
    Router r = router(recording_table(false));
    // These are near misses of real routes. An empty segment does not fill a parameter, a trailing
    // slash is not ignored, extra segments do not match, and case counts.
    for (std::string_view path : {"/api/no-such-route", "/api/agents/", "/api/agents//config",
                                  "/api/agents/Alpha/config/extra", "/api/chat/", "/API/chat", "/api/skills/"}) {
        Request req = make_request("GET", path);
        Response out = r.handle(req);
        EXPECT_EQ(out.status, 404) << path;
        // The 404 carries the index page as its body rather than an empty one.
        EXPECT_EQ(out.bytes(), kNotFoundPage) << path;
    }
}

TEST_F(RouterTest, PathParametersArePercentDecodedOneSegmentEach) {
    Router r = router(recording_table(false));
    struct Case {
        std::string_view method, path;
        int status;
        std::string_view body;
    };
    // The path is split before it is decoded, so the %2F in "a%2Fb" becomes a slash inside one
    // parameter and does not start a new segment. A plus sign stays a plus, unlike in form data.
    // The bytes C3 A9 are valid UTF-8 and pass through, while FF is not and gives 400 with the
    // parameter's name; when two parameters are bad, the first in the path is named.
    for (auto [method, path, status, body] : std::initializer_list<Case>{
             {"DELETE", "/api/skills/a%20b", 200, "delete_skill_handler id=a b"},
             {"GET", "/api/agents/a%2Fb/config", 200, "get_agent_config_handler agent_name=a/b"},
             {"DELETE", "/api/credentials/a+b", 200, "delete_credential_handler id=a+b"},
             {"POST", "/api/agents/A%C3%A9/persona/SOUL.md", 200,
              "update_agent_persona_handler agent_name=A\xC3\xA9 filename=SOUL.md"},
             {"DELETE", "/api/agents/x/memory/%ff", 400, "Invalid URL: Invalid UTF-8 in `id`"},
             {"DELETE", "/api/agents/%ff/memory/%fe", 400, "Invalid URL: Invalid UTF-8 in `agent_name`"},
         }) {
        Request req = make_request(std::string(method), path);
        Response out = r.handle(req);
        EXPECT_EQ(out.status, status) << path;
        EXPECT_EQ(out.body, body) << path;
    }
}

TEST_F(RouterTest, EachBodyRouteReadsItsOwnRecordAndNoOtherRouteReadsABody) {
    // The take steps are kept here, since they are what reads the body, while the recorders still
    // stand in for the handlers.
    Router r = router(recording_table(true));
    std::set<std::pair<std::string_view, std::string_view>> body_routes;
    for (const auto& [method, path, record] : kBodyRoutes) {
        body_routes.insert({method, path});
        auto probe = std::make_shared<BodyProbe>();
        // A record names itself when the body is of no record's shape; any JSON takes null.
        Request typed = make_request(std::string(method), path, {json_type()}, "null", probe);
        Response out = r.handle(typed);
        // With an empty record name any JSON value is accepted, so even null must reach the
        // recorder and be handed over as a body.
        if (record.empty()) {
            EXPECT_EQ(out.status, 200) << path;
            EXPECT_TRUE(out.body.ends_with(" +body")) << path;
        } else {
            EXPECT_EQ(out.status, 422) << path;
            // Column 4 is the last character of the four-letter body null.
            EXPECT_EQ(out.body,
                      "Failed to deserialize the JSON body into the target type: invalid type: null, "
                      "expected struct " +
                          std::string(record) + " at line 1 column 4")
                << path;
        }
        // Without the JSON content type the body is refused unread.
        auto unread = std::make_shared<BodyProbe>();
        Request untyped = make_request(std::string(method), path, {}, "{}", unread);
        Response refused = r.handle(untyped);
        EXPECT_EQ(refused.status, 415) << path;
        EXPECT_EQ(refused.body, "Expected request with `Content-Type: application/json`") << path;
        EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8") << path;
        // The probe counts reads of the body. Zero shows that the content type was judged before
        // any of the body was fetched.
        EXPECT_EQ(unread->reads, 0) << path;
    }
    for (const auto& [method, path, handler] : kPairs) {
        // The WhatsApp verification is left out because its take step needs query keys that this
        // bare path lacks, so it would be refused before the recorder ran.
        if (body_routes.contains({method, path}) || handler == "whatsapp_verify_handler") continue;
        auto probe = std::make_shared<BodyProbe>();
        // The body is neither JSON nor labelled as JSON, so a route that tried to take one would
        // show it by a refusal in place of the handler's name, or by a read.
        Request req = make_request(std::string(method), path, {{"Content-Type", "text/plain"}}, "not json", probe);
        Response out = r.handle(req);
        EXPECT_EQ(out.body.substr(0, out.body.find(' ')), handler) << path;
        EXPECT_EQ(probe->reads, 0) << path;
    }
}

TEST_F(RouterTest, RefusedInputsNeverReachTheHandler) {
    // The real table: a handler must run only once its inputs were taken.
    Router r = router(route_table());
    // One byte over the limit, so the size check is what refuses it. It holds only spaces and
    // would otherwise fail as empty JSON with a 400.
    const std::string too_long(kMaxBodyBytes + 1, ' ');
    struct Case {
        std::string_view method, target;
        // Whether the request carries the JSON content type.
        bool typed;
        std::string body;
        int status;
        std::string_view answer;
    };
    // Two accepted requests stand among the refusals for contrast: the reload route takes no body
    // and ignores "anything", and a single session_id gives an empty list. In the missing-field
    // case column 16 is the closing brace, as {"message":"hi"} is 16 characters long. In the last
    // case both the path and the body are bad, and the answer names the path.
    for (const auto& [method, target, typed, body, status, answer] : std::initializer_list<Case>{
             {"POST", "/api/chat", true, R"({"message":"hi","agent":"a/b"})", 400,
              R"({"status":"Invalid characters in agent name"})"},
             {"POST", "/api/chat", true, R"({"message":"hi"})", 422,
              "Failed to deserialize the JSON body into the target type: missing field `agent` at line 1 column 16"},
             {"POST", "/api/chat", false, R"({"message":"hi","agent":"Alpha"})", 415,
              "Expected request with `Content-Type: application/json`"},
             {"POST", "/api/chat", true, "{", 400,
              "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
             {"POST", "/api/memory", true, too_long, 413, "Failed to buffer the request body: length limit exceeded"},
             {"POST", "/api/reload", false, "anything", 200, R"({"status":"Gateway reloaded successfully"})"},
             {"GET", "/api/agents/A/episodes?session_id=a&session_id=b", false, "", 400,
              "Failed to deserialize query string: duplicate field `session_id`"},
             {"GET", "/api/agents/A/episodes?session_id=a", false, "", 200, "[]"},
             {"GET", "/api/webhook/whatsapp?hub.mode=subscribe&hub.challenge=c", false, "", 400,
              "Failed to deserialize query string: missing field `hub.verify_token`"},
             // The path is examined before the body.
             {"POST", "/api/agents/%ff/config", true, "[", 400, "Invalid URL: Invalid UTF-8 in `agent_name`"},
         }) {
        std::vector<Header> headers;
        if (typed) headers.push_back(json_type());
        Request req = make_request(std::string(method), target, headers, body);
        Response out = r.handle(req);
        // Shortens the body in the failure text, since one case's body is longer than
        // kMaxBodyBytes.
        EXPECT_EQ(out.status, status) << target << " " << body.substr(0, 40);
        EXPECT_EQ(out.body, answer) << target << " " << body.substr(0, 40);
    }
}

// The signature covers the body as sent, so the table takes nothing and the hook reads it raw.
TEST_F(RouterTest, TheWhatsAppPostGoesToTheChannelsHookWithItsRawBody) {
    auto state = testing::make_test_state();
    // With no hook set in the state, the route answers 501 on its own.
    Router without(state, route_table(), StaticFiles(temp_.path() / "static"));
    Request first = make_request("POST", "/api/webhook/whatsapp", {json_type()}, "{}");
    Response none = without.handle(first);
    EXPECT_EQ(none.status, 501);
    EXPECT_EQ(none.body, R"({"error":"Not implemented yet"})");

    // The hook receives the Request itself rather than a RouteInput, so it has to read the body
    // and apply the size limit on its own.
    state.whatsapp_webhook = [](const AppState&, Request& request) {
        auto body = request.body(kMaxBodyBytes);
        return Response::text(200, body ? *body : "unread");
    };
    // Built after the hook is set; the first router is not used again.
    Router with(state, route_table(), StaticFiles(temp_.path() / "static"));
    // The text/plain type would be refused by a route that takes JSON, and the spaces at both ends
    // would be lost if the body were parsed and written again. Getting the same bytes back shows
    // that neither happened.
    Request raw = make_request("POST", "/api/webhook/whatsapp", {{"Content-Type", "text/plain"}}, " {\"a\": 1} ");
    EXPECT_EQ(with.handle(raw).body, " {\"a\": 1} ");
}

}  // namespace
}  // namespace tarvenix::web
