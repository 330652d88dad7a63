/*
 * Stores heartbeat entries in the heartbeat_history table and reads back the latest ones. One
 * column list serves both statements, so the insert's ?1 to ?11 and the reader's indexes 0 to 10
 * follow the same order. Both calls run their statement inside with_database and pass its error
 * on.
 */
#include "db/heartbeat_history.h"

#include "db/database.h"

namespace tarvenix::db {
namespace {

// A macro, so that it joins the neighbouring SQL literals at compile time. Moving a column here
// means moving its argument and its index below as well.
#define HISTORY_COLUMNS                                                                            \
    "id, agent_name, timestamp, duration_ms, prompt, response, action_taken, token_usage_prompt, " \
    "token_usage_completion, success, error_message"

}  // namespace

Status insert_heartbeat_history(const HeartbeatHistoryEntry& e) {
    return with_database([&](Connection& db) {
        return db.execute("INSERT INTO heartbeat_history (" HISTORY_COLUMNS
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                          e.id, e.agent_name, e.timestamp, e.duration_ms, e.prompt, e.response, e.action_taken,
                          e.token_usage_prompt, e.token_usage_completion, e.success, e.error_message);
    });
}

Result<std::vector<HeartbeatHistoryEntry>> list_heartbeat_history(uint64_t limit) {
    return with_database([&](Connection& db) {
        // A limit of 0 gives an empty list; one above the signed 64-bit maximum fails at binding.
        // Entries with equal timestamps come in no fixed order.
        return db.query(
            "SELECT " HISTORY_COLUMNS " FROM heartbeat_history ORDER BY timestamp DESC LIMIT ?1",
            [](Row& row) {
                return HeartbeatHistoryEntry{
                    .id = row.text(0),
                    .agent_name = row.text(1),
                    .timestamp = row.uint64(2),
                    .duration_ms = row.uint64(3),
                    .prompt = row.text(4),
                    .response = row.text(5),
                    .action_taken = row.int32(6) == 1,
                    .token_usage_prompt = row.optional_uint64(7),
                    .token_usage_completion = row.optional_uint64(8),
                    .success = row.int32(9) == 1,
                    .error_message = row.optional_text(10),
                };
            },
            limit);
    });
}

}  // namespace tarvenix::db
