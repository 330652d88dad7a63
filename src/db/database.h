// The database file data/tarvenix.db of the home folder and its tables. Every
// data-access function runs its statements through with_database, on a connection this
// thread keeps open for the next call.
#pragma once

#include <filesystem>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "db/sqlite.h"

namespace tarvenix::db {

// <home>/data/tarvenix.db of the home as the environment names it at this call.
std::filesystem::path database_path();
// The same without a copy: this thread's, valid until its next call.
const std::filesystem::path& current_database_path();

// A fresh connection to the database file of its own (created owner-only when missing; the
// data folder must exist), set up like the kept ones. Errors carry SQLite's text.
Result<Connection> open_database();

// Creates the data folder with its parents, then each missing table and index; existing
// tables and rows stay as they are. Stops at the first failure, saying which step and file.
Status init_database();

// Why the database file `file` cannot serve the program, in SQLite's words: it is no database
// or is damaged, or one of the tables is missing or lacks a column; success when it
// can. Reads the whole file; writes nothing.
Status check_database(const std::filesystem::path& file);

struct KeptConnection;

// This thread's connection to one database file for the length of one call. Kept per
// thread and path, and opened again when the path names another file than it was opened
// on (deleted, replaced), or in a forked child. WAL journal, synchronous=NORMAL.
class ConnectionLease {
public:
    // Errors carry SQLite's text, as open_database's do.
    static Result<ConnectionLease> acquire(const std::filesystem::path& file);

    ConnectionLease(ConnectionLease&& other) noexcept : kept_(std::exchange(other.kept_, nullptr)) {}
    ConnectionLease& operator=(ConnectionLease&&) = delete;
    // Ends the call; a transaction it left open is rolled back.
    ~ConnectionLease();

    Connection& connection() const;

private:
    explicit ConnectionLease(KeptConnection* kept) : kept_(kept) {}
    KeptConnection* kept_;  // owned by this thread's list of kept connections
};

// Runs `use(Connection&)` on this thread's connection to `file` and returns what it
// returns; an open failure is returned instead, unchanged. A call made from inside `use`
// shares the connection.
template <typename Use>
auto with_database(const std::filesystem::path& file, Use&& use) -> std::invoke_result_t<Use&, Connection&> {
    auto lease = ConnectionLease::acquire(file);
    if (!lease) return fail(lease.error());
    return use(lease->connection());
}

// The same on database_path().
template <typename Use>
auto with_database(Use&& use) -> std::invoke_result_t<Use&, Connection&> {
    return with_database(current_database_path(), use);
}

}  // namespace tarvenix::db
