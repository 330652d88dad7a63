/*
 * Maps each request about skills, agents' skill sets and custom tools to one store call and turns
 * the outcome into JSON. Reads build an object and send it through answer; writes pass their
 * Status to outcome, which picks the success or the error form. Handlers keep no state and ignore
 * AppState. Those with a body take it by type with std::get, so the router must have filled
 * input.body with that type before the call.
 */
#include "web/routes/skill_routes.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/agent_name.h"
#include "db/custom_tools.h"
#include "db/skills.h"
#include "web/responses.h"

namespace tarvenix::web {
namespace {

using Json = nlohmann::json;

Response answer(const Json& value) { return Response::from(write_json_answer(value)); }

// The prefix is joined to the store's text as it stands, so callers end it with a colon and a
// space.
Response outcome(const Status& done, std::string_view failure_prefix) {
    if (!done) return error_answer(std::string(failure_prefix) + done.error().message());
    return ok_answer();
}

}  // namespace

Response list_skills_handler(const AppState&, RouteInput&) {
    auto skills = db::list_skills();
    if (!skills) return error_answer("Failed to load skills: " + skills.error().message());
    // Made an array explicitly, so an empty table gives [] and not null.
    Json list = Json::array();
    for (const auto& s : *skills) {
        list.push_back(Json{{"id", s.id}, {"name", s.name}, {"description", s.description}, {"content", s.content}});
    }
    return answer(Json{{"skills", std::move(list)}});
}

Response save_skill_handler(const AppState&, RouteInput& input) {
    return outcome(db::save_skill(std::get<db::Skill>(input.body)), "Failed to save skill: ");
}

Response delete_skill_handler(const AppState&, RouteInput& input) {
    return outcome(db::delete_skill(input.param("id")), "Failed to delete skill: ");
}

// The name is checked before the store is asked, and the lookup uses the validated value rather
// than the raw path parameter.
Response get_agent_skills_handler(const AppState&, RouteInput& input) {
    auto name = config::validate_agent_name(input.param("agent_name"));
    if (!name) return error_answer(name.error().message());
    auto ids = db::list_agent_skill_ids(*name);
    if (!ids) return error_answer("Failed to load agent skills: " + ids.error().message());
    return answer(Json{{"skill_ids", std::move(*ids)}});
}

Response set_agent_skills_handler(const AppState&, RouteInput& input) {
    auto name = config::validate_agent_name(input.param("agent_name"));
    if (!name) return error_answer(name.error().message());
    const auto& ids = std::get<SaveAgentSkillsPayload>(input.body).skill_ids;
    return outcome(db::set_agent_skills(*name, ids), "Failed to save agent skills: ");
}

Response save_custom_tool_handler(const AppState&, RouteInput& input) {
    return outcome(db::save_custom_tool(std::get<db::CustomTool>(input.body)), "Failed to save custom tool: ");
}

Response delete_custom_tool_handler(const AppState&, RouteInput& input) {
    return outcome(db::delete_custom_tool(input.param("id")), "Failed to delete custom tool: ");
}

}  // namespace tarvenix::web
