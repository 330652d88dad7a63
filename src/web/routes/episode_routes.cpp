/*
 * Answers one query on the episode log: the agent name is validated, the session chosen, and a
 * store created for this request is asked for the recent episodes.
 */
#include "web/routes/episode_routes.h"

#include <string>
#include <utility>

#include "config/agent_name.h"
#include "memory/episode_log.h"

namespace tarvenix::web {
namespace {

constexpr std::size_t kEpisodeLimit = 50;
constexpr std::string_view kDefaultSession = "web_default";

// A refused name and a failed read both pass an empty list here, so the body stays an array and
// the status alone marks the refusal.
Response episodes_answer(const std::vector<memory::Episode>& episodes, int status = 200) {
    return Response::from(Answer{status, memory::serialize_episodes(episodes)});
}

}  // namespace

Response list_agent_episodes_handler(const AppState&, RouteInput& input) {
    auto name = config::validate_agent_name(input.param("agent_name"));
    if (!name) return episodes_answer({}, 400);
    const auto& query = std::get<EpisodesQuery>(input.query);
    // Present but empty is a session of its own, not the default.
    std::string session = query.session_id ? *query.session_id : std::string(kDefaultSession);
    memory::SqliteEpisodeStore store;
    auto episodes = store.recent_episodes(*name, session, kEpisodeLimit);
    if (!episodes) return episodes_answer({});
    return episodes_answer(*episodes);
}

}  // namespace tarvenix::web
