/*
 * Stores skills and the agent_skills rows that link them to agents. Writes that take several
 * statements run in a transaction, so a failure returned from the body undoes what was done before
 * it. The two tables are joined only when an agent's full skills are asked for; the id list reads
 * agent_skills alone and can contain ids that list_agent_skills leaves out.
 */
#include "db/skills.h"

#include "db/database.h"

namespace tarvenix::db {
namespace {

Skill read_skill(Row& row) {
    return Skill{.id = row.text(0), .name = row.text(1), .description = row.text(2), .content = row.text(3)};
}

}  // namespace

Status save_skill(const Skill& s) {
    return with_database([&](Connection& db) {
        return db.execute("INSERT OR REPLACE INTO skills (id, name, description, content) VALUES (?1, ?2, ?3, ?4)",
                          s.id, s.name, s.description, s.content);
    });
}

Result<std::vector<Skill>> list_skills() {
    return with_database(
        [&](Connection& db) { return db.query("SELECT id, name, description, content FROM skills", read_skill); });
}

Status delete_skill(std::string_view id) {
    return with_database([&](Connection& db) {
        // One transaction: a skill never disappears while its assignments stay behind.
        return db.transaction(TransactionKind::Immediate, [&](Connection& c) -> Status {
            if (auto s = c.execute("DELETE FROM skills WHERE id = ?1", id); !s) return s;
            return c.execute("DELETE FROM agent_skills WHERE skill_id = ?1", id);
        });
    });
}

Result<std::vector<std::string>> list_agent_skill_ids(std::string_view agent_name) {
    return with_database([&](Connection& db) {
        return db.query(
            "SELECT skill_id FROM agent_skills WHERE agent_name = ?1", [](Row& row) { return row.text(0); },
            agent_name);
    });
}

Status set_agent_skills(std::string_view agent_name, std::span<const std::string> skill_ids) {
    return with_database([&](Connection& db) {
        // Deferred takes no lock at BEGIN, but the first statement is a DELETE, so the write lock
        // is asked for right away.
        return db.transaction(TransactionKind::Deferred, [&](Connection& c) -> Status {
            // The old set goes first, so an id in both sets can be inserted again: going from a, b
            // to b, c removes both rows and then writes b and c. An empty span just clears the
            // set.
            if (auto s = c.execute("DELETE FROM agent_skills WHERE agent_name = ?1", agent_name); !s) return s;
            auto insert = c.prepare_cached("INSERT INTO agent_skills (agent_name, skill_id) VALUES (?1, ?2)");
            if (!insert) return fail(insert.error());
            for (const auto& id : skill_ids) {
                if (auto s = insert->bind_all(agent_name, id); !s) return s;
                if (auto s = insert->run(); !s) return s;
                // SQLite refuses to bind a statement that has been stepped and not reset, so the
                // next id depends on this.
                if (auto s = insert->reset(); !s) return s;
            }
            return {};
        });
    });
}

Result<std::vector<Skill>> list_agent_skills(std::string_view agent_name) {
    return with_database([&](Connection& db) {
        return db.query(
            "SELECT s.id, s.name, s.description, s.content FROM skills s INNER JOIN agent_skills a "
            "ON s.id = a.skill_id WHERE a.agent_name = ?1",
            read_skill, agent_name);
    });
}

}  // namespace tarvenix::db
