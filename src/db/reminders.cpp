/*
 * Adds reminders, marks them completed and lists those still pending. A new row starts as
 * 'pending' and both lists filter on exactly that text, so completing a reminder takes it out of
 * them. The lists share one SELECT prefix and one row reader.
 */
#include "db/reminders.h"

#include "common/uuid.h"
#include "db/database.h"

namespace tarvenix::db {
namespace {

// The trailing space is needed: the WHERE literal is joined directly to it.
#define REMINDER_SELECT "SELECT id, agent_name, content, due_at, status FROM reminders "

Reminder read_reminder(Row& row) {
    return Reminder{.id = row.text(0),
                    .agent_name = row.text(1),
                    .content = row.text(2),
                    .due_at = row.int64(3),
                    .status = row.text(4)};
}

}  // namespace

Result<std::string> add_reminder(std::string_view agent_name, std::string_view content, int64_t due_at) {
    return with_database([&](Connection& db) -> Result<std::string> {
        // Made before the insert, so the id can be returned without reading the row back.
        auto id = new_uuid();
        if (auto s = db.execute(
                "INSERT INTO reminders (id, agent_name, content, due_at, status) VALUES (?1, ?2, ?3, ?4, ?5)", id,
                agent_name, content, due_at, "pending");
            !s) {
            return fail(s.error());
        }
        return id;
    });
}

Status complete_reminder(std::string_view id) {
    return with_database(
        [&](Connection& db) { return db.execute("UPDATE reminders SET status = 'completed' WHERE id = ?1", id); });
}

Result<std::vector<Reminder>> list_pending_reminders() {
    return with_database([&](Connection& db) {
        // No clock is consulted: overdue and future reminders both appear.
        return db.query(REMINDER_SELECT "WHERE status = 'pending' ORDER BY due_at ASC", read_reminder);
    });
}

Result<std::vector<Reminder>> list_pending_reminders_for_agent(std::string_view agent_name) {
    return with_database([&](Connection& db) {
        return db.query(REMINDER_SELECT "WHERE agent_name = ?1 AND status = 'pending' ORDER BY due_at ASC",
                        read_reminder, agent_name);
    });
}

}  // namespace tarvenix::db
