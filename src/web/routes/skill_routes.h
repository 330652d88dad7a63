// The skill library, the skills assigned to each agent and the operator's custom tools: thin
// routes over their stores, one store call per request. Every answer is free JSON with status
// 200: the store's outcome, or {"error": action prefix + the database's text}.
#pragma once

#include "web/router.h"

namespace tarvenix::web {

// GET /api/skills: {"skills":[{"content","description","id","name"}, ...]} in table order.
Response list_skills_handler(const AppState& state, RouteInput& input);
// POST /api/skills: the body stored as sent, replacing a skill of the same id.
Response save_skill_handler(const AppState& state, RouteInput& input);
// DELETE /api/skills/:id: the skill and every assignment of it; an unknown id is no error.
Response delete_skill_handler(const AppState& state, RouteInput& input);

// GET /api/agents/:agent_name/skills: {"skill_ids":[...]}, whether or not such skills exist.
Response get_agent_skills_handler(const AppState& state, RouteInput& input);
// POST /api/agents/:agent_name/skills: replaces the agent's whole set, or keeps it on failure.
Response set_agent_skills_handler(const AppState& state, RouteInput& input);

// POST /api/tools/custom: the body stored as sent, replacing a tool of the same id.
Response save_custom_tool_handler(const AppState& state, RouteInput& input);
// DELETE /api/tools/custom/:id: the row only; its script file stays.
Response delete_custom_tool_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
