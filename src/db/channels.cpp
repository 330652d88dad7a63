/*
 * Reads and writes rows of the channels table, with one SQL statement per with_database call on
 * the thread's kept connection. A shared column list ties the SELECTs, the upsert and read_channel
 * to one order. Assigning a channel adds no SQL of its own: it clears the agent, looks up the row
 * and saves it whole.
 */
#include "db/channels.h"

#include "common/clock.h"
#include "common/unicode.h"
#include "db/database.h"

namespace tarvenix::db {
namespace {

// The order is a contract: read_channel reads these as columns 0 to 5, and save_channel binds them
// as ?1 to ?6.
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
    return with_database(
        [&](Connection& db) { return db.query("SELECT " CHANNEL_COLUMNS " FROM channels", read_channel); });
}

Status delete_channel(std::string_view id) {
    return with_database([&](Connection& db) { return db.execute("DELETE FROM channels WHERE id = ?1", id); });
}

Status unassign_agent_channels(std::string_view agent_name) {
    return with_database([&](Connection& db) {
        return db.execute("UPDATE channels SET assigned_agent = NULL WHERE assigned_agent = ?1", agent_name);
    });
}

Status assign_channel_to_agent(std::string_view agent_name, const std::optional<std::string>& channel_id) {
    // The clearing must come first: assigned_agent is UNIQUE, so to move an agent from channel c1
    // to c2, c1 has to be set to NULL before c2 can be saved with that agent.
    if (auto cleared = unassign_agent_channels(agent_name); !cleared) return cleared;
    if (!channel_id || unicode::trim(*channel_id).empty()) return {};
    auto row = get_channel(*channel_id);
    if (!row) return fail(row.error());
    // An id without a row still counts as success, and the agent is left with no channel.
    if (!*row) return {};
    ChannelRecord channel = std::move(**row);
    // The other fields go back as they were read, because save_channel writes every column. An
    // agent that held this channel before loses it here.
    channel.assigned_agent = std::string(agent_name);
    return save_channel(channel);
}

}  // namespace tarvenix::db
