/*
 * Each function runs its SQL in a callback that with_database calls with a connection, and what
 * the callback gives back becomes the function's own result. Replacing writes keep one profile
 * row, at id 1, and one appearance row, at key 'current'. Notes of handled messages share
 * system_metadata with the free texts, so a text set under a key starting with "handled_" falls
 * under their weekly removal as well.
 */
#include "db/user_profile.h"

#include <cstdint>
#include <string>

#include "common/clock.h"
#include "db/database.h"

namespace tarvenix::db {

Result<std::optional<UserProfileRecord>> get_user_profile() {
    return with_database([&](Connection& db) {
        return db.query_one("SELECT profile_json, summary, last_updated FROM user_profile WHERE id = 1", [](Row& row) {
            return UserProfileRecord{
                .profile_json = row.text(0), .summary = row.optional_text(1), .last_updated = row.int64(2)};
        });
    });
}

Status save_user_profile(std::string_view profile_json, std::optional<std::string_view> summary) {
    return with_database([&](Connection& db) {
        auto now = unix_seconds();
        // REPLACE drops the old row and inserts a new one, so a column left out of this list would
        // fall back to its default instead of keeping its value.
        return db.execute(
            "INSERT OR REPLACE INTO user_profile (id, profile_json, summary, last_updated) VALUES (1, ?1, ?2, ?3)",
            profile_json, summary, now);
    });
}

Result<bool> save_user_profile_summary(std::string_view profile_json, std::string_view summary) {
    return with_database([&](Connection& db) -> Result<bool> {
        auto now = unix_seconds();
        // RETURNING yields a row only when the WHERE matched, so the presence of a row is the
        // answer and the 1 in it is never looked at.
        auto stored = db.query_one(
            "UPDATE user_profile SET summary = ?2, last_updated = ?3 WHERE id = 1 AND profile_json = ?1 RETURNING 1",
            [](Row& row) { return row.int64(0); }, profile_json, summary, now);
        if (!stored) return fail(stored.error());
        return stored->has_value();
    });
}

Result<std::string> get_appearance() {
    return with_database([&](Connection& db) -> Result<std::string> {
        auto value = db.query_one("SELECT value FROM appearance_settings WHERE key = 'current'",
                                  [](Row& row) { return row.text(0); });
        if (!value) return fail(value.error());
        return value->value_or("{}");
    });
}

Status save_appearance(std::string_view settings_json) {
    return with_database([&](Connection& db) {
        return db.execute("INSERT OR REPLACE INTO appearance_settings (key, value) VALUES ('current', ?1)",
                          settings_json);
    });
}

Result<std::optional<std::string>> get_system_metadata(std::string_view key) {
    return with_database([&](Connection& db) {
        return db.query_one(
            "SELECT value FROM system_metadata WHERE key = ?1", [](Row& row) { return row.text(0); }, key);
    });
}

Status set_system_metadata(std::string_view key, std::string_view value) {
    return with_database([&](Connection& db) {
        return db.execute("INSERT OR REPLACE INTO system_metadata (key, value) VALUES (?1, ?2)", key, value);
    });
}

Result<bool> note_handled_message(std::string_view id) {
    constexpr std::int64_t kKeepSeconds = 7 * 24 * 60 * 60;
    return with_database([&](Connection& db) -> Result<bool> {
        // One reading of the clock serves both the cutoff and the new note. With now = 1000000 the
        // cutoff is 395200: a note made at 395199 goes, one made at 395200 stays.
        auto now = unix_seconds();
        // "handled`" is the first text after every key that starts with "handled_".
        if (auto removed = db.execute("DELETE FROM system_metadata WHERE key >= 'handled_' AND key < 'handled`' "
                                      "AND CAST(value AS INTEGER) < ?1",
                                      now - kKeepSeconds);
            !removed) {
            return fail(removed.error());
        }
        // The insert is itself the test: on a known key DO NOTHING returns no row, so two callers
        // with the same id cannot both get true. Running after the removal, it counts an id whose
        // note has expired as new.
        auto added = db.query_one(
            "INSERT INTO system_metadata (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO NOTHING RETURNING 1",
            [](Row& row) { return row.int64(0); }, "handled_" + std::string(id), std::to_string(now));
        if (!added) return fail(added.error());
        return added->has_value();
    });
}

}  // namespace tarvenix::db
