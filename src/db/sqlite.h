// A thin RAII layer over the SQLite C interface: a connection, its statements, bound
// parameters and strictly typed column reads. Errors carry SQLite's own text unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvenix::db {

class Connection;
struct StatementCache;

// The current row of a statement, read column by column. The first read that fails
// (another storage type, NULL where a value is required, a number out of range) is kept
// in error() and every later read returns a default value, so a record can be filled
// field by field and checked once.
class Row {
public:
    std::string text(int col);
    // The same checks without a copy: valid until the statement steps again or goes.
    std::string_view text_view(int col);
    std::optional<std::string> optional_text(int col);
    int64_t int64(int col);
    int32_t int32(int col);
    std::optional<int32_t> optional_int32(int col);
    uint64_t uint64(int col);  // a non-negative INTEGER
    std::optional<uint64_t> optional_uint64(int col);
    double real(int col);  // REAL, or an INTEGER converted

    const std::optional<Error>& error() const { return error_; }

private:
    friend class Statement;
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
    bool usable(int col, int type, std::string_view expected);
    bool is_null(int col);
    void set_error(int col, std::string what);
    template <typename T>
    std::optional<T> optional(int col, T (Row::*read)(int));

    sqlite3_stmt* stmt_;
    std::optional<Error> error_;
};

// One prepared statement; finalized when dropped, or, when it came from its connection's
// cache, reset and handed back (so it never keeps a read transaction open).
class Statement {
public:
    Statement(Statement&& other) noexcept
        : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), cache_(other.cache_) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Binds `params` as ?1, ?2 ...; their number must be the statement's parameter count.
    // Texts, 32/64-bit integers, unsigned 64-bit integers up to the signed maximum, doubles,
    // booleans (1 or 0), std::nullopt and std::optional of these (NULL when empty).
    template <typename... Params>
    Status bind_all(const Params&... params) {
        if (auto s = check_parameter_count(sizeof...(Params)); !s) return s;
        int index = 0;
        Status status;
        ((status = status ? bind(++index, params) : status), ...);
        return status;
    }

    // Advances to the next row: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Runs the statement to its end, ignoring any rows.
    Status run();
    // Makes the statement ready to run again; bindings stay until bound anew.
    Status reset();
    Row row() const { return Row(stmt_); }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache = nullptr) : db_(db), stmt_(stmt), cache_(cache) {}

    Status check_parameter_count(size_t given) const;
    Status bind_text(int index, std::string_view value);
    Status bind_int64(int index, int64_t value);
    Status bind_uint64(int index, uint64_t value);
    Status bind_double(int index, double value);
    Status bind_null(int index);

    template <typename T>
    Status bind(int index, const T& value) {
        if constexpr (std::is_same_v<T, std::nullopt_t>) {
            return bind_null(index);
        } else if constexpr (requires {
                                 value.has_value();
                                 *value;
                             }) {
            return value ? bind(index, *value) : bind_null(index);
        } else if constexpr (std::is_same_v<T, bool>) {
            return bind_int64(index, value ? 1 : 0);
        } else if constexpr (std::is_floating_point_v<T>) {
            return bind_double(index, value);
        } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 8) {
            return bind_uint64(index, value);
        } else if constexpr (std::is_integral_v<T>) {
            return bind_int64(index, static_cast<int64_t>(value));
        } else {
            static_assert(std::is_convertible_v<const T&, std::string_view>, "unsupported parameter type");
            return bind_text(index, std::string_view(value));
        }
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    StatementCache* cache_;  // the owner's cache when borrowed from it; else null
};

enum class TransactionKind { Deferred, Immediate };

// One open connection; closed when dropped. Used by one thread at a time. execute, query
// and query_one keep their statements prepared, a few dozen per connection, keyed by text.
class Connection {
public:
    // Read-write, created when missing, URI file names accepted, no per-connection mutex,
    // and a busy time-out of 5 seconds. Nothing else is set.
    static Result<Connection> open(const std::filesystem::path& file);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    // A statement of its own, finalized when dropped.
    Result<Statement> prepare(std::string_view sql);
    // The statement for `sql` from this connection's cache, prepared on first use; reset
    // and handed back when dropped, which must be before the connection is. A statement
    // for the same text that is still in use elsewhere is not shared: a fresh one is made.
    Result<Statement> prepare_cached(std::string_view sql);

    // Prepares `sql`, binds `params` and runs it to its end.
    template <typename... Params>
    Status execute(std::string_view sql, const Params&... params) {
        auto stmt = prepare_cached(sql);
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(params...); !s) return s;
        return stmt->run();
    }

    // Every row of `sql`, each made by `read(Row&)`; the first row that cannot be read
    // fails the whole call.
    template <typename Read, typename... Params>
    auto query(std::string_view sql, Read read, const Params&... params)
        -> Result<std::vector<std::invoke_result_t<Read, Row&>>> {
        using T = std::invoke_result_t<Read, Row&>;
        auto stmt = prepare_cached(sql);
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(params...); !s) return fail(s.error());
        std::vector<T> rows;
        for (;;) {
            auto more = stmt->step();
            if (!more) return fail(more.error());
            if (!*more) return rows;
            auto row = stmt->row();
            T value = read(row);
            if (row.error()) return fail(*row.error());
            rows.push_back(std::move(value));
        }
    }

    // The first row of `sql` made by `read(Row&)`, or none when there is no row.
    template <typename Read, typename... Params>
    auto query_one(std::string_view sql, Read read, const Params&... params)
        -> Result<std::optional<std::invoke_result_t<Read, Row&>>> {
        auto stmt = prepare_cached(sql);
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(params...); !s) return fail(s.error());
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) return std::nullopt;
        auto row = stmt->row();
        auto value = read(row);
        if (row.error()) return fail(*row.error());
        return value;
    }

    // Runs `body(Connection&) -> Status` inside BEGIN ... COMMIT. When the body or the
    // commit fails, whatever is still open is rolled back and that failure returned.
    template <typename Body>
    Status transaction(TransactionKind kind, Body&& body) {
        if (auto s = execute(kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !s) return s;
        Status done = body(*this);
        if (done) done = execute("COMMIT");
        // A failed statement may already have ended the transaction; a failed COMMIT may not.
        if (in_transaction()) (void)execute("ROLLBACK");
        return done;
    }

    bool in_transaction() const;
    // Opened for reading only (the file could not be written then): it never writes, whatever
    // the file becomes since.
    bool read_only() const;

private:
    explicit Connection(sqlite3* db);
    sqlite3* db_;
    std::unique_ptr<StatementCache> cache_;  // on the heap: borrowed statements point at it
};

}  // namespace tarvenix::db
