#include "db/channels.h"

#include "common/clock.h"
#include "db/database.h"

namespace tarvenix::db {
namespace {

#define CHANNEL_COLUMNS "id, name, channel_type, config_json, assigned_agent, last_updated"

ChannelRecord read_channel(Row& row) {
    return ChannelRecord{
        .id = row.text(0),
        .name = row.text(1),
        .channel_type = row.text(2),
        .config_json = row.text(3),
        .assigned_agent = row.optional_text(4),
        .last_updated = row.int64(5),
    };
}

}  // namespace

Result<std::optional<ChannelRecord>> get_channel(std::string_view id) {
    return with_database([&](Connection& db) {
        return db.query_one("SELECT " CHANNEL_COLUMNS " FROM channels WHERE id = ?1", read_channel, id);
    });
}

Status save_channel(const ChannelRecord& c) {
    return with_database([&](Connection& db) {
        auto now = unix_seconds();
        // An upsert on id, not INSERT OR REPLACE: a replace would silently delete another
        // channel that holds the same agent.
        return db.execute("INSERT INTO channels (" CHANNEL_COLUMNS
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                          "channel_type = excluded.channel_type, config_json = excluded.config_json, "
                          "assigned_agent = excluded.assigned_agent, last_updated = excluded.last_updated",
                          c.id, c.name, c.channel_type, c.config_json, c.assigned_agent, now);
    });
}

Result<std::vector<ChannelRecord>> list_channels() {
    return with_database([&](Connection& db) {
        return db.query("SELECT " CHANNEL_COLUMNS " FROM channels", read_channel);
    });
}

Status delete_channel(std::string_view id) {
    return with_database([&](Connection& db) {
        return db.execute("DELETE FROM channels WHERE id = ?1", id);
    });
}

Status unassign_agent_channels(std::string_view agent_name) {
    return with_database([&](Connection& db) {
        return db.execute("UPDATE channels SET assigned_agent = NULL WHERE assigned_agent = ?1", agent_name);
    });
}

}  // namespace tarvenix::db
