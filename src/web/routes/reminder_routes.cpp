/*
 * Lists, creates and completes reminders, with the database doing the work and each route turning
 * its result into JSON. Bad input to create is answered 400 before anything is stored, and a
 * failed database call is answered 500 with its message.
 */
#include "web/routes/reminder_routes.h"

#include <string>

#include "common/unicode.h"
#include "config/agent_name.h"
#include "db/reminders.h"
#include "json/record.h"
#include "web/responses.h"

namespace tarvenix::json {

// Binds each JSON key to a struct member, which is what lets the list route pass the reminders
// straight to write_json_answer. Renaming a key here changes what clients receive.
Fields<db::Reminder> json_fields(Tag<db::Reminder>) {
    return {"Reminder",
            {field("id", &db::Reminder::id), field("agent_name", &db::Reminder::agent_name),
             field("content", &db::Reminder::content), field("due_at", &db::Reminder::due_at),
             field("status", &db::Reminder::status)}};
}

}  // namespace tarvenix::json

namespace tarvenix::web {

Response list_reminders_handler(const AppState&, RouteInput&) {
    auto reminders = db::list_pending_reminders();
    if (!reminders) return status_answer("Failed to fetch reminders: " + reminders.error().message(), 500);
    return Response::from(write_json_answer(*reminders));
}

Response create_reminder_handler(const AppState&, RouteInput& input) {
    const auto& body = std::get<CreateReminderRequest>(input.body);
    // Tested before the agent name, so a request wrong in both reports the content.
    if (unicode::trim(body.content).empty()) return status_answer("Content cannot be empty", 400);
    auto agent = config::validate_agent_name(body.agent_name);
    if (!agent) return status_answer(agent.error().message(), 400);
    // Stored as sent: the blank check alone trims.
    auto id = db::add_reminder(*agent, body.content, body.due_at);
    if (!id) return status_answer("Failed to create reminder: " + id.error().message(), 500);
    return status_answer("Reminder created successfully with ID: " + *id);
}

Response complete_reminder_handler(const AppState&, RouteInput& input) {
    if (auto done = db::complete_reminder(input.param("id")); !done) {
        return status_answer("Failed to complete reminder: " + done.error().message(), 500);
    }
    return status_answer("Reminder completed successfully");
}

}  // namespace tarvenix::web
