// The database file data/tarvenix.db of the home folder and its twelve tables. Every
// data-access function opens its own connection, runs its statements and closes it.
#pragma once

#include <filesystem>

#include "common/error.h"
#include "db/sqlite.h"

namespace tarvenix::db {

// <home>/data/tarvenix.db, worked out afresh at every call.
std::filesystem::path database_path();

// A fresh connection to the database file (created when missing; the data folder must
// exist). Errors carry SQLite's text.
Result<Connection> open_database();

// Creates the data folder with its parents, then each missing table; existing tables and
// rows stay as they are. Stops at the first failure.
Status init_database();

}  // namespace tarvenix::db
