// The operator's profile: read, save, and the summary the model makes of each save in the
// background. Agents see only the summary, never the raw profile.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/shared_config.h"
#include "models/universal_provider.h"
#include "web/router.h"

namespace tarvenix::web {

// GET /api/user_profile: {"profile_json","summary"}; {"profile_json":"{}","summary":null} before
// the first save; {"error": ...} when the row cannot be read.
Response get_user_profile_handler(const AppState& state, RouteInput& input);

// POST /api/user_profile: stores the body as sent, answers {"status":"ok"} at once and leaves
// summarize_user_profile running on the blocking pool, counted in
// services.running_summaries while it runs; a failed save starts nothing.
Response save_user_profile_handler(const AppState& state, RouteInput& input);

// The prompt that asks the model to condense `profile_json`, which it holds unchanged.
std::string profile_summary_prompt(std::string_view profile_json);

// Asks the configured model for a summary of `profile_json`, on the calling thread, and
// stores the answer as it came only while the stored profile is still that text, so an
// older task never overwrites a newer save. A failed request writes one line to standard
// error; a failed store is dropped.
void summarize_user_profile(std::string profile_json, config::SharedConfigPtr config,
                            std::shared_ptr<const models::ProviderRecords> records = {});

}  // namespace tarvenix::web
