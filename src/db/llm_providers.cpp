/*
 * Keeps the provider settings and decides which provider counts as the default. Saving maintains
 * the is_default flags inside one transaction, while the default lookups fall back to the first
 * row of the table when no row is flagged. The reads share one column list and one row reader, so
 * the order of the list fixes the indexes in the reader.
 */
#include "db/llm_providers.h"

#include "db/database.h"

namespace tarvenix::db {
namespace {

#define PROVIDER_COLUMNS "name, driver, base_url, model, temperature, thinking, max_tokens, is_default"

LlmProviderRecord read_provider(Row& row) {
    return LlmProviderRecord{
        .name = row.text(0),
        .driver = row.text(1),
        .base_url = row.text(2),
        .model = row.text(3),
        .temperature = row.real(4),
        .thinking = row.int32(5),
        .max_tokens = row.optional_int32(6),
        .is_default = row.int32(7),
    };
}

}  // namespace

Status save_llm_provider(const LlmProviderRecord& r) {
    return with_database([&](Connection& db) {
        // Immediate: the count and the writes see one state, and two saves cannot interleave.
        return db.transaction(TransactionKind::Immediate, [&](Connection& c) -> Status {
            auto count = c.query_one("SELECT COUNT(*) FROM llm_providers", [](Row& row) { return row.int64(0); });
            if (!count) return fail(count.error());
            // The count is taken before the write, so it is 0 only for the first row: a record
            // with is_default 0 is then stored as 1. With rows already present the caller's value
            // stands.
            int32_t is_default = count->value_or(0) == 0 ? 1 : r.is_default;
            if (auto s = c.execute("INSERT OR REPLACE INTO llm_providers (" PROVIDER_COLUMNS
                                   ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                   r.name, r.driver, r.base_url, r.model, r.temperature, r.thinking, r.max_tokens,
                                   is_default);
                !s) {
                return s;
            }
            // Only an exact 1 takes the flag from the other rows: saving b with 1 while a holds it
            // leaves a at 0 and b at 1.
            if (is_default != 1) return {};
            return c.execute("UPDATE llm_providers SET is_default = 0 WHERE name != ?1", r.name);
        });
    });
}

Result<std::vector<LlmProviderRecord>> list_llm_providers() {
    return with_database(
        [&](Connection& db) { return db.query("SELECT " PROVIDER_COLUMNS " FROM llm_providers", read_provider); });
}

Result<std::optional<LlmProviderRecord>> get_llm_provider(std::string_view name) {
    return with_database([&](Connection& db) {
        return db.query_one("SELECT " PROVIDER_COLUMNS " FROM llm_providers WHERE name = ?1", read_provider, name);
    });
}

Result<std::optional<LlmProviderRecord>> get_default_llm_provider() {
    return with_database([&](Connection& db) -> Result<std::optional<LlmProviderRecord>> {
        auto marked =
            db.query_one("SELECT " PROVIDER_COLUMNS " FROM llm_providers WHERE is_default = 1", read_provider);
        // Returns on an error as well as on a found row; only a successful read without a row goes
        // on to the fallback.
        if (!marked || *marked) return marked;
        return db.query_one("SELECT " PROVIDER_COLUMNS " FROM llm_providers LIMIT 1", read_provider);
    });
}

Result<std::optional<LlmProviderRecord>> get_llm_provider_or_default(std::string_view name) {
    // The three reads in their order, stopping at the first row; no ORDER BY, which would
    // cost a sorter, so each scan goes in table order as get_default_llm_provider's do.
    return with_database([&](Connection& db) {
        // ?1 stands twice but is one parameter, so one value is bound. With b as default, asking
        // for a missing c gets nothing from the first SELECT and b from the second.
        return db.query_one("SELECT " PROVIDER_COLUMNS
                            " FROM llm_providers WHERE ?1 <> '' AND name = ?1 "
                            "UNION ALL SELECT " PROVIDER_COLUMNS
                            " FROM llm_providers WHERE is_default = 1 "
                            "UNION ALL SELECT " PROVIDER_COLUMNS " FROM llm_providers LIMIT 1",
                            read_provider, name);
    });
}

// Deleting the flagged row marks no other; get_default_llm_provider then falls back to the first
// row left.
Status delete_llm_provider(std::string_view name) {
    return with_database([&](Connection& db) { return db.execute("DELETE FROM llm_providers WHERE name = ?1", name); });
}

}  // namespace tarvenix::db
