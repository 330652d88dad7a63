// The chat route, which hands a message to the chat runner, and the approval route, which
// answers the browser's pending plan approval.
#pragma once

#include "web/router.h"

namespace tarvenix::web {

// POST /api/chat: {"status":"Message sent to agent"} once the run is started; a refused agent
// name is 400 with the rule's message, an unusable agent configuration 500; nothing runs then.
Response chat_handler(const AppState& state, RouteInput& input);

// POST /api/approve: hands the decision to the web approval provider (to the request of that
// id when one is given); always {"status":"Approval processed"}.
Response approve_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
