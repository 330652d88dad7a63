/*
 * Stores, lists and deletes the rows of custom_tools, one statement per call through
 * with_database. Only the record is handled here: the script is neither opened nor run, and the
 * parameter schema is not parsed.
 */
#include "db/custom_tools.h"

#include "db/database.h"

namespace tarvenix::db {

Status save_custom_tool(const CustomTool& t) {
    return with_database([&](Connection& db) {
        // is_enabled is stored as given, so a 2 comes back as 2 and enabled() reports false for
        // it.
        return db.execute(
            "INSERT OR REPLACE INTO custom_tools (id, name, description, parameters_json, script_path, created_by, "
            "is_enabled) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            t.id, t.name, t.description, t.parameters_json, t.script_path, t.created_by, t.is_enabled);
    });
}

Result<std::vector<CustomTool>> list_custom_tools() {
    return with_database([&](Connection& db) {
        return db.query(
            "SELECT id, name, description, parameters_json, script_path, created_by, is_enabled FROM custom_tools",
            [](Row& row) {
                // The indexes follow the SELECT list above, so the two must change together.
                return CustomTool{
                    .id = row.text(0),
                    .name = row.text(1),
                    .description = row.text(2),
                    .parameters_json = row.text(3),
                    .script_path = row.text(4),
                    .created_by = row.text(5),
                    .is_enabled = row.int32(6),
                };
            });
    });
}

Status delete_custom_tool(std::string_view id) {
    return with_database([&](Connection& db) { return db.execute("DELETE FROM custom_tools WHERE id = ?1", id); });
}

}  // namespace tarvenix::db
