/*
 * Wraps SQLite handles in owning objects and turns SQLite failures into Error values. Connection
 * opens the database and hands out Statements, either fresh or borrowed from its StatementCache; a
 * Statement binds, steps and gives out a Row for reading columns. On destruction a borrowed
 * Statement goes back to the cache and any other is finalized, so borrowed ones must go before the
 * Connection whose cache they point at. Row reads check the storage type and keep the first error,
 * which the caller looks at after filling a record.
 */
#include "db/sqlite.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/utf8.h"

namespace tarvenix::db {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// More than the distinct statements of all the stores together, so a busy connection keeps
// every one it uses.
constexpr size_t kCachedStatements = 64;

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

// To be used straight after the failing call: a later SQLite call on the same connection can
// replace the message.
std::unexpected<Error> sqlite_error(sqlite3* db) { return fail(sqlite3_errmsg(db)); }

}  // namespace

// ---- StatementCache ----

// A connection's prepared statements, each either idle or lent out to one Statement.
struct StatementCache {
    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt;
        uint64_t last_used;
        bool lent;
    };

    // Finalizes lent statements too, so no Statement may still be using one at this point.
    ~StatementCache() {
        for (auto& e : entries) sqlite3_finalize(e.stmt);
    }

    // The idle statement for `sql`, now lent; null when there is none.
    sqlite3_stmt* lend(std::string_view sql) {
        for (auto& e : entries) {
            // A lent entry is passed over even when its text matches, since two users would share
            // one cursor. The cache can therefore hold several entries for the same text.
            if (!e.lent && e.sql == sql) {
                e.lent = true;
                e.last_used = ++clock;
                return e.stmt;
            }
        }
        return nullptr;
    }

    // Keeps a newly prepared statement, lent; false when every place is taken by a lent one.
    bool keep(std::string_view sql, sqlite3_stmt* stmt) {
        Entry entry{std::string(sql), stmt, ++clock, true};
        if (entries.size() < kCachedStatements) {
            entries.push_back(std::move(entry));
            return true;
        }
        // The idle entry lent longest ago makes room: with last_used 5 (lent), 7 and 9, the one at
        // 7 is finalized and replaced. If all are lent, the caller still owns the new statement.
        Entry* oldest = nullptr;
        for (auto& e : entries) {
            if (!e.lent && (!oldest || e.last_used < oldest->last_used)) oldest = &e;
        }
        if (!oldest) return false;
        sqlite3_finalize(oldest->stmt);
        *oldest = std::move(entry);
        return true;
    }

    // Resets a lent statement (ending any read it had begun), clears its bindings and makes
    // it idle again.
    void give_back(sqlite3_stmt* stmt) {
        // The result is ignored because sqlite3_reset only repeats the error of the last step,
        // which step() has already returned.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        for (auto& e : entries) {
            if (e.stmt == stmt) {
                e.lent = false;
                return;
            }
        }
        sqlite3_finalize(stmt);  // not one of ours: cannot happen, but never leak it
    }

    std::vector<Entry> entries;
    // A counter of uses, not a time; a higher last_used means lent more recently.
    uint64_t clock = 0;
};

// ---- Row ----

void Row::set_error(int col, std::string what) {
    const char* name = sqlite3_column_name(stmt_, col);
    error_ = Error(fmt::format("column {} ({}) {}", col, name ? name : "?", what));
}

bool Row::usable(int col, int type, std::string_view expected) {
    if (error_) return false;
    if (col < 0 || col >= sqlite3_column_count(stmt_)) {
        error_ = Error(fmt::format("column {} does not exist", col));
        return false;
    }
    // Asked before the value is fetched, since a converting sqlite3_column_* call leaves the
    // reported type undefined.
    int found = sqlite3_column_type(stmt_, col);
    if (found == type) return true;
    if (found == SQLITE_NULL) {
        set_error(col, fmt::format("is NULL where {} is expected", expected));
    } else {
        set_error(col, fmt::format("holds {} where {} is expected", type_name(found), expected));
    }
    return false;
}

// False for a column that does not exist, so optional() goes on to the typed read, which records
// the error.
bool Row::is_null(int col) {
    return !error_ && col >= 0 && col < sqlite3_column_count(stmt_) && sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

template <typename T>
std::optional<T> Row::optional(int col, T (Row::*read)(int)) {
    if (is_null(col)) return std::nullopt;
    T value = (this->*read)(col);
    if (error_) return std::nullopt;
    return value;
}

std::string Row::text(int col) { return std::string(text_view(col)); }

std::string_view Row::text_view(int col) {
    if (!usable(col, SQLITE_TEXT, "TEXT")) return {};
    // Text before length: sqlite3_column_bytes then gives the size of the UTF-8 form just fetched.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    std::string_view value(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
    if (!utf8::is_valid(value)) {
        set_error(col, "holds text that is not valid UTF-8");
        return {};
    }
    return value;
}

std::optional<std::string> Row::optional_text(int col) { return optional(col, &Row::text); }

int64_t Row::int64(int col) {
    if (!usable(col, SQLITE_INTEGER, "INTEGER")) return 0;
    return sqlite3_column_int64(stmt_, col);
}

int32_t Row::int32(int col) {
    int64_t value = int64(col);
    // A 0 from int64() may be a real value or a failure; only error_ tells them apart.
    if (error_) return 0;
    // 2147483647 passes; 2147483648 is an error instead of wrapping to a negative number.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        set_error(col, fmt::format("holds {}, out of range for a 32-bit integer", value));
        return 0;
    }
    return static_cast<int32_t>(value);
}

std::optional<int32_t> Row::optional_int32(int col) { return optional(col, &Row::int32); }

uint64_t Row::uint64(int col) {
    int64_t value = int64(col);
    if (error_) return 0;
    if (value < 0) {
        set_error(col, fmt::format("holds {}, out of range for an unsigned integer", value));
        return 0;
    }
    return static_cast<uint64_t>(value);
}

std::optional<uint64_t> Row::optional_uint64(int col) { return optional(col, &Row::uint64); }

double Row::real(int col) {
    if (!error_ && col >= 0 && col < sqlite3_column_count(stmt_) && sqlite3_column_type(stmt_, col) == SQLITE_INTEGER) {
        return static_cast<double>(sqlite3_column_int64(stmt_, col));
    }
    if (!usable(col, SQLITE_FLOAT, "REAL")) return 0.0;
    return sqlite3_column_double(stmt_, col);
}

// ---- Statement ----

Statement::~Statement() {
    // Null after a move, or once prepare_cached has passed the handle to the cache: nothing is
    // left to release.
    if (!stmt_) return;
    if (cache_) {
        cache_->give_back(stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
}

Status Statement::check_parameter_count(size_t given) const {
    // SQLite reports the highest parameter number, so a ?1 used twice still counts once.
    auto expected = static_cast<size_t>(sqlite3_bind_parameter_count(stmt_));
    if (given != expected) {
        return fail(fmt::format("The statement takes {} parameters, {} were given", expected, given));
    }
    return {};
}

Status Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer need not outlive the
    // call.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
        return sqlite_error(db_);
    }
    return {};
}

Status Statement::bind_int64(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return sqlite_error(db_);
    return {};
}

Status Statement::bind_uint64(int index, uint64_t value) {
    // 9223372036854775807 still binds; one more would turn negative in the cast below.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail(
            fmt::format("Cannot bind parameter {}: {} is out of range for a signed 64-bit integer", index, value));
    }
    return bind_int64(index, static_cast<int64_t>(value));
}

Status Statement::bind_double(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return sqlite_error(db_);
    return {};
}

Status Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return sqlite_error(db_);
    return {};
}

Result<bool> Statement::step() {
    switch (sqlite3_step(stmt_)) {
        case SQLITE_ROW: return true;
        case SQLITE_DONE: return false;
        default: return sqlite_error(db_);
    }
}

Status Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) return fail(more.error());
        if (!*more) return {};
    }
}

Status Statement::reset() {
    if (sqlite3_reset(stmt_) != SQLITE_OK) return sqlite_error(db_);
    return {};
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& file) {
    const std::string& name = file.native();
    // c_str() would end at an embedded NUL and so name a different file.
    if (name.find('\0') != std::string::npos || !utf8::is_valid(name)) {
        return fail(fmt::format("Database path is not valid Unicode text: {}", utf8::lossy(name)));
    }
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // Copied before the close, as the message belongs to the handle; without a handle only the
        // general text for the code is available.
        Error error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return fail(std::move(error));
    }
    // From here the handle has an owner, so a failure below closes it on return.
    Connection connection(db);
    if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return sqlite_error(db);
    return connection;
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection::~Connection() {
    cache_.reset();
    // close_v2: a statement still alive keeps the handle until it is finalized.
    if (db_) sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in the text is compiled, and the null last argument discards where
    // it ended, so `sql` must hold a single statement.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        return sqlite_error(db_);
    }
    // Text with only blanks or comments compiles without error to a null statement.
    if (!stmt) return fail("Query is empty");
    return Statement(db_, stmt);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
    if (sqlite3_stmt* idle = cache_->lend(sql)) return Statement(db_, idle, cache_.get());
    auto fresh = prepare(sql);
    if (!fresh) return fresh;
    // Every place is lent out: the statement stays uncached and is finalized when dropped.
    if (!cache_->keep(sql, fresh->stmt_)) return fresh;
    // Ownership passes to the cache; left in place, the handle would be finalized by `fresh` while
    // the cache still holds it.
    sqlite3_stmt* stmt = std::exchange(fresh->stmt_, nullptr);
    return Statement(db_, stmt, cache_.get());
}

// Autocommit is off from BEGIN until COMMIT or ROLLBACK, and comes back on when SQLite itself
// rolls back after an error.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool Connection::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

}  // namespace tarvenix::db
