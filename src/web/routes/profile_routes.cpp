/*
 * Stores the user's profile and has a model condense it in the background. A save writes the row
 * first, then hands copies of the text, the config and the provider records to a pool task, and
 * answers without waiting. The task asks the model and stores the summary against the exact text
 * it was made from. A shared counter, when the state supplies one, rises before the task is
 * submitted and falls when it ends.
 */
#include "web/routes/profile_routes.h"

#include <atomic>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/blocking_pool.h"
#include "common/log.h"
#include "db/user_profile.h"
#include "web/requests.h"
#include "web/responses.h"

namespace tarvenix::web {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kSummaryPromptHead =
    "You are the Tarvenix profile context condenser. Given the following raw user profile data in JSON format:\n";
constexpr std::string_view kSummaryPromptTail =
    "\n\n"
    "Generate a concise, token-efficient system instruction profile summarizing the user's details, preferences, "
    "goals, and communication styles. Use the following layout template:\n"
    "Name: <name>\n"
    "Occupation: <occupation>\n"
    "Communication: <bullet points of tone and preference>\n"
    "Expertise: <expert skill tags>\n"
    "Current Goals: <goals list>\n"
    "Preferences: <behavior/learning settings>\n"
    "Things to avoid: <avoid rules>\n"
    "\n"
    "Provide ONLY the text of the profile summary. Do not add markdown backticks wrapper or conversational chatter.";

// Counts one started summary until its task body is left, however it is left; counts nothing
// without a counter.
class SummaryRunning {
public:
    explicit SummaryRunning(std::atomic<std::size_t>* count) : count_(count) {
        if (count_) ++*count_;
    }
    ~SummaryRunning() {
        if (count_) --*count_;
    }
    // Takes the pointer and leaves null behind, so the moved-from object's destructor does nothing
    // and one start is matched by one decrement.
    SummaryRunning(SummaryRunning&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    SummaryRunning(const SummaryRunning&) = delete;
    SummaryRunning& operator=(const SummaryRunning&) = delete;
    SummaryRunning& operator=(SummaryRunning&&) = delete;

private:
    std::atomic<std::size_t>* count_;
};

}  // namespace

std::string profile_summary_prompt(std::string_view profile_json) {
    std::string prompt;
    // Sized for the three parts, so the appends need no further allocation.
    prompt.reserve(kSummaryPromptHead.size() + profile_json.size() + kSummaryPromptTail.size());
    prompt.append(kSummaryPromptHead).append(profile_json).append(kSummaryPromptTail);
    return prompt;
}

void summarize_user_profile(std::string profile_json, config::SharedConfigPtr config,
                            std::shared_ptr<const models::ProviderRecords> records) {
    models::UniversalProvider llm(std::move(config), std::move(records));
    auto summary = llm.complete(profile_summary_prompt(profile_json));
    if (!summary) {
        // One write, so lines of tasks that fail together do not interleave.
        std::fputs(fmt::format("Failed to generate user profile summary: {}\n", summary.error().debug()).c_str(),
                   stderr);
        return;
    }
    // Not stored when a newer save replaced the profile meanwhile.
    if (auto saved = db::save_user_profile_summary(profile_json, *summary); !saved) {
        std::fputs(fmt::format("Failed to save user profile summary: {}\n", saved.error().message()).c_str(), stderr);
    }
}

Response get_user_profile_handler(const AppState&, RouteInput&) {
    auto row = db::get_user_profile();
    if (!row) return error_answer("Failed to read user profile: " + row.error().message());
    // Stands when the read succeeded but found no row, which differs from the failed read above.
    UserProfilePayload answer{"{}", std::nullopt};
    if (*row) answer = UserProfilePayload{std::move((*row)->profile_json), std::move((*row)->summary)};
    return Response::from(write_json_answer(answer));
}

Response save_user_profile_handler(const AppState& state, RouteInput& input) {
    const auto& payload = std::get<UserProfilePayload>(input.body);
    if (auto saved = db::save_user_profile(payload.profile_json, payload.summary); !saved) {
        return error_answer("Failed to save profile: " + saved.error().message());
    }
    // Counted before it is submitted, so a caller never sees a started summary as ended.
    SummaryRunning running(state.services.running_summaries);
    try {
        (void)blocking_pool().submit([profile_json = payload.profile_json, config = state.config,
                                      records = state.provider_records, running = std::move(running)]() mutable {
            // Moves the count from the closure into a local, so it drops when the body ends, by
            // return or exception, and not whenever the pool destroys the closure. Declared first,
            // it is destroyed after the summary call has finished.
            SummaryRunning ended = std::move(running);
            summarize_user_profile(std::move(profile_json), std::move(config), std::move(records));
        });
    } catch (const std::system_error& e) {
        // The profile is saved; only its summary is missing until the next save.
        log::get("tarvenix::web")->warn("Could not start the user profile summary: {}", e.what());
    }
    return ok_answer();
}

}  // namespace tarvenix::web
