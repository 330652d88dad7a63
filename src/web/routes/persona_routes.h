// The persona routes: read and edit the persona files of an agent's folder in the persona
// root. Only the names of PERSONA_FILES are ever read or written, only inside a folder that
// already exists there; a refused agent name is answered 400 in the route's own shape.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "web/router.h"

namespace tarvenix::web {

// The persona files of `agent` (an accepted name) that are plain files and read as UTF-8,
// by file name, exactly as stored; empty without the agent's folder.
std::map<std::string, std::string> read_persona_files(std::string_view agent);

// Replaces one persona file of `agent` (an accepted name) with `content`; the status text.
std::string write_persona_file(std::string_view agent, std::string_view filename, std::string_view content);

// GET /api/agents/:agent_name/persona: {"files":{...}}.
Response get_agent_persona_handler(const AppState& state, RouteInput& input);
// POST /api/agents/:agent_name/persona/:filename: {"status":...}.
Response update_agent_persona_handler(const AppState& state, RouteInput& input);
// GET /api/persona: Alpha's files.
Response get_persona_handler(const AppState& state, RouteInput& input);
// POST /api/persona/:filename: one of Alpha's files.
Response update_persona_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
