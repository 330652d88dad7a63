#include "memory/episode_log.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "common/uuid.h"
#include "common/clock.h"
#include "db/database.h"
#include "db/sqlite.h"
#include "json/record.h"

namespace tarvenix::memory {
namespace {

constexpr std::string_view kDefaultSession = "web_default";

}  // namespace

json::Fields<Episode> json_fields(json::Tag<Episode>) {
    return {"Episode",
            {json::field("id", &Episode::id), json::field("timestamp", &Episode::timestamp),
             json::field("agent_name", &Episode::agent_name), json::field("session_id", &Episode::session_id),
             json::field("task", &Episode::task), json::field("outcome", &Episode::outcome),
             json::field("linked_semantic_ids", &Episode::linked_semantic_ids)}};
}

std::string serialize_episodes(const std::vector<Episode>& episodes) { return json::write(episodes); }

SqliteEpisodeStore::SqliteEpisodeStore() : db_path_(db::database_path()) {}

Status SqliteEpisodeStore::record_episode(std::string_view agent_name, std::string_view session_id,
                                          std::string_view task, std::string_view outcome) {
    std::string id = new_uuid();
    std::uint64_t timestamp = unix_seconds_unsigned();
    return db::with_database(db_path_, [&](db::Connection& db) {
        return db.execute(
            "INSERT INTO episodes (id, timestamp, agent_name, session_id, task, outcome) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            id, timestamp, agent_name, session_id, task, outcome);
    });
}

Status SqliteEpisodeStore::flush() { return {}; }

Result<std::vector<Episode>> SqliteEpisodeStore::recent_episodes(std::string_view agent_name,
                                                                 std::string_view session_id, std::size_t limit) {
    // Newest first; episodes of one second keep the order they were stored in, as a scan of
    // the table gives them. Asked for in one statement, that order makes SQLite sort every
    // episode of the newest seconds, all of them when a session gets many in one second. Two
    // walks of episodes_by_session give the same rows without sorting: the newest `limit`
    // backwards, then the oldest of the last second's group forwards, since that group may
    // hold more than fitted. One read transaction, so both see the same rows.
    auto read = [](db::Row& row) {
        return Episode{.id = row.text(0),
                       .timestamp = row.uint64(1),
                       .agent_name = row.text(2),
                       .session_id = row.text(3),
                       .task = row.text(4),
                       .outcome = row.text(5),
                       .linked_semantic_ids = {}};
    };
    return db::with_database(db_path_, [&](db::Connection& db) -> Result<std::vector<Episode>> {
        std::vector<Episode> episodes;
        auto body = [&](db::Connection& c) -> Status {
            auto newest = c.query(
                "SELECT id, timestamp, agent_name, session_id, task, outcome FROM episodes "
                "WHERE agent_name = ? AND session_id = ? ORDER BY timestamp DESC, rowid DESC LIMIT ?",
                read, agent_name, session_id, static_cast<std::uint64_t>(limit));
            if (!newest) return fail(newest.error());
            episodes = std::move(*newest);
            // Each second's group, read backwards, goes back to the order it was stored in.
            for (auto start = episodes.begin(); start != episodes.end();) {
                auto end = std::find_if(start, episodes.end(),
                                        [&](const Episode& e) { return e.timestamp != start->timestamp; });
                std::reverse(start, end);
                start = end;
            }
            if (episodes.empty() || episodes.size() < limit) return {};
            // The last group may have been cut: its first-stored episodes are the ones to keep.
            const std::uint64_t last = episodes.back().timestamp;
            auto cut =
                std::find_if(episodes.begin(), episodes.end(), [&](const Episode& e) { return e.timestamp == last; });
            auto first = c.query(
                "SELECT id, timestamp, agent_name, session_id, task, outcome FROM episodes "
                "WHERE agent_name = ? AND session_id = ? AND timestamp = ? ORDER BY rowid LIMIT ?",
                read, agent_name, session_id, last, static_cast<std::uint64_t>(episodes.end() - cut));
            if (!first) return fail(first.error());
            episodes.erase(cut, episodes.end());
            std::move(first->begin(), first->end(), std::back_inserter(episodes));
            return {};
        };
        Status done = db.in_transaction() ? body(db) : db.transaction(db::TransactionKind::Deferred, body);
        if (!done) return fail(done.error());
        return episodes;
    });
}

Result<std::vector<std::string>> SqliteEpisodeStore::list_sessions(std::string_view agent_name) {
    // A session's first episode is the first one stored (the lowest rowid), whatever its
    // time; sessions of one time keep the order their first episodes were stored in. Said
    // outright, so that no index the planner picks can change it. The sessions are walked in
    // id order, episodes_by_first leading from each one's first episode straight to the next
    // one's, so the read costs two look-ups per session however long the sessions are.
    auto sessions = db::with_database(db_path_, [&](db::Connection& db) {
        return db.query(
            "WITH RECURSIVE firsts(id, first, time) AS ("
            " SELECT session_id, rowid, timestamp FROM episodes WHERE rowid = ("
            "  SELECT rowid FROM episodes WHERE agent_name = ?1 ORDER BY session_id, rowid LIMIT 1)"
            " UNION ALL"
            " SELECT next.session_id, next.rowid, next.timestamp FROM firsts JOIN episodes AS next ON next.rowid = ("
            "  SELECT rowid FROM episodes WHERE agent_name = ?1 AND session_id > firsts.id"
            "  ORDER BY session_id, rowid LIMIT 1)) "
            "SELECT id FROM firsts ORDER BY time DESC, first",
            [](db::Row& row) { return row.text(0); }, agent_name);
    });
    if (!sessions) return sessions;
    if (std::find(sessions->begin(), sessions->end(), kDefaultSession) == sessions->end()) {
        sessions->insert(sessions->begin(), std::string(kDefaultSession));
    }
    return sessions;
}

Result<std::uint64_t> SqliteEpisodeStore::count_sessions(std::string_view agent_name) {
    return db::with_database(db_path_, [&](db::Connection& db) -> Result<std::uint64_t> {
        // Here, at every poll, the walk of the whole index: it costs less than stepping from
        // id to id while sessions are short.
        auto stmt = db.prepare_cached("SELECT DISTINCT session_id FROM episodes WHERE agent_name = ?");
        if (!stmt) return fail(stmt.error());
        if (auto bound = stmt->bind_all(agent_name); !bound) return fail(bound.error());
        // DISTINCT has made the ids unique: texts compare by their bytes.
        std::uint64_t count = 0;
        bool has_default = false;
        for (;;) {
            auto more = stmt->step();
            if (!more || !*more) break;
            auto row = stmt->row();
            std::string_view id = row.text_view(0);
            if (row.error()) continue;
            ++count;
            has_default = has_default || id == kDefaultSession;
        }
        return has_default ? count : count + 1;
    });
}

Status SqliteEpisodeStore::scan_costs(const std::function<void(const CostRow&)>& visit) {
    return db::with_database(db_path_, [&](db::Connection& db) -> Status {
        auto stmt = db.prepare_cached("SELECT timestamp, agent_name, task, outcome FROM episodes");
        if (!stmt) return fail(stmt.error());
        for (;;) {
            auto more = stmt->step();
            if (!more) return fail(more.error());
            if (!*more) return {};
            auto row = stmt->row();
            // Read in place: the log holds every exchange, and the dashboard scans it at every poll.
            CostRow cost{row.int64(0), row.text_view(1), row.text_view(2), row.text_view(3)};
            if (!row.error()) visit(cost);
        }
    });
}

Result<std::vector<SqliteEpisodeStore::Exchange>> SqliteEpisodeStore::latest_exchanges(std::string_view agent_name,
                                                                                       std::size_t limit) {
    return db::with_database(db_path_, [&](db::Connection& db) {
        return db.query(
            "SELECT task, outcome FROM episodes WHERE agent_name = ?1 ORDER BY timestamp DESC, rowid DESC LIMIT ?2",
            [](db::Row& row) {
                return Exchange{row.text(0), row.text(1)};
            },
            agent_name, static_cast<std::uint64_t>(limit));
    });
}

}  // namespace tarvenix::memory
