/*
 * Checks the layer below the stores: where the database file lives, which tables and indexes it
 * gets, who may read it, and how connections are shared out. init_database makes the folder and
 * the schema, open_database hands out a connection of the caller's own, and with_database runs a
 * call on a connection kept for the thread. The stores for skills and metadata serve to drive that
 * last path. Several tests depend on the order of their steps, since they act while a lock is
 * held, after a fork or after the file was replaced.
 */
#include "db/database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/skills.h"
#include "db/user_profile.h"
#include "db_fixture.h"
#include "platform/env.h"
#include "support/log_capture.h"
#include "support/child_processes.h"

namespace tarvenix::db {
namespace {

// Starts from a database that the fixture has already set up, unlike DatabaseTest below, which
// starts without even a home folder.
class SchemaTest : public testing::DbTest {};

// Open descriptors of the database file in this process.
int open_database_files() {
    // Matches by path, so the -wal and -shm files do not count, and neither does a file that has
    // been deleted, whose link text Linux changes.
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be gone by the time its link is read, and the error code keeps that
        // from throwing.
        std::error_code ec;
        if (std::filesystem::read_symlink(fd.path(), ec) == database_path()) ++n;
    }
    return n;
}
class DatabaseTest : public tarvenix::testing::TempHomeTest {};

// One column as PRAGMA table_info describes it, plus its UNIQUE constraint:
// "name TYPE", then " NOT NULL", " PK<n>", " DEFAULT <v>", " UNIQUE" where they apply.
std::vector<std::string> describe_table(Connection& db, const std::string& table) {
    std::vector<std::string> uniques;
    // Columns 1 and 3 of index_list are the index name and its origin; u stands for a UNIQUE
    // constraint, as against pk or a plain CREATE INDEX.
    auto indexes = db.query(fmt::format("PRAGMA index_list({})", table), [](Row& r) {
        return std::pair{r.text(1), r.text(3)};
    });
    for (const auto& [index, origin] : *indexes) {
        if (origin != "u") continue;
        auto cols = db.query(fmt::format("PRAGMA index_info({})", index), [](Row& r) { return r.text(2); });
        for (auto& c : *cols) uniques.push_back(c);
    }
    // Columns here are 1 name, 2 type, 3 not null, 4 default and 5 the place in the primary key,
    // counted from 1 with 0 for none. So skill_id in agent_skills, with type TEXT and place 2,
    // gives "skill_id TEXT PK2".
    auto cols = db.query(fmt::format("PRAGMA table_info({})", table), [&](Row& r) {
        std::string d = r.text(1) + " " + r.text(2);
        if (r.int64(3)) d += " NOT NULL";
        if (auto pk = r.int64(5)) d += fmt::format(" PK{}", pk);
        if (auto dflt = r.optional_text(4)) d += " DEFAULT " + *dflt;
        if (std::ranges::find(uniques, r.text(1)) != uniques.end()) d += " UNIQUE";
        return d;
    });
    return *cols;
}

TEST_F(DatabaseTest, InitCreatesHomeDataAndTheTwelveTablesAsGiven) {
    ASSERT_FALSE(std::filesystem::exists(temp_.home()));
    ASSERT_TRUE(init_database());
    EXPECT_TRUE(std::filesystem::is_regular_file(temp_.home() / "data" / "tarvenix.db"));
    EXPECT_EQ(database_path(), temp_.home() / "data" / "tarvenix.db");

    struct Table {
        std::string name;
        std::vector<std::string> columns;
    };
    // Listed in creation order, which is compared too. Key columns show no NOT NULL because SQLite
    // reports it here only where it is declared, and being a primary key does not imply it.
    const std::vector<Table> want = {
        {"reminders",
         {"id TEXT PK1", "agent_name TEXT NOT NULL", "content TEXT NOT NULL", "due_at INTEGER NOT NULL",
          "status TEXT NOT NULL"}},
        {"heartbeat_history",
         {"id TEXT PK1", "agent_name TEXT NOT NULL", "timestamp INTEGER NOT NULL", "duration_ms INTEGER NOT NULL",
          "prompt TEXT NOT NULL", "response TEXT NOT NULL", "action_taken INTEGER NOT NULL",
          "token_usage_prompt INTEGER", "token_usage_completion INTEGER", "success INTEGER NOT NULL",
          "error_message TEXT"}},
        {"appearance_settings", {"key TEXT PK1", "value TEXT NOT NULL"}},
        {"skills", {"id TEXT PK1", "name TEXT NOT NULL", "description TEXT NOT NULL", "content TEXT NOT NULL"}},
        {"agent_skills", {"agent_name TEXT PK1", "skill_id TEXT PK2"}},
        {"credentials",
         {"id TEXT PK1", "name TEXT NOT NULL UNIQUE", "value_encrypted TEXT NOT NULL", "description TEXT NOT NULL",
          "permitted_agents TEXT NOT NULL", "created_by TEXT NOT NULL", "created_at INTEGER NOT NULL",
          "last_modified_by TEXT NOT NULL", "last_modified_at INTEGER NOT NULL"}},
        {"custom_tools",
         {"id TEXT PK1", "name TEXT NOT NULL", "description TEXT NOT NULL", "parameters_json TEXT NOT NULL",
          "script_path TEXT NOT NULL", "created_by TEXT NOT NULL", "is_enabled INTEGER NOT NULL"}},
        {"llm_providers",
         {"name TEXT PK1", "driver TEXT NOT NULL", "base_url TEXT NOT NULL", "model TEXT NOT NULL",
          "temperature REAL NOT NULL", "thinking INTEGER NOT NULL", "max_tokens INTEGER",
          "is_default INTEGER DEFAULT 0"}},
        {"user_profile",
         {"id INTEGER PK1", "profile_json TEXT NOT NULL", "summary TEXT", "last_updated INTEGER NOT NULL"}},
        {"channels",
         {"id TEXT PK1", "name TEXT NOT NULL", "channel_type TEXT NOT NULL", "config_json TEXT NOT NULL",
          "assigned_agent TEXT UNIQUE", "last_updated INTEGER NOT NULL"}},
        {"episodes",
         {"id TEXT PK1", "timestamp INTEGER NOT NULL", "agent_name TEXT NOT NULL", "session_id TEXT NOT NULL",
          "task TEXT NOT NULL", "outcome TEXT NOT NULL"}},
        {"system_metadata", {"key TEXT PK1", "value TEXT NOT NULL"}},
    };

    auto db = open_database();
    ASSERT_TRUE(db);
    // A table's row is added to sqlite_master when the table is created, so ordering by rowid
    // gives creation order.
    auto tables = db->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid",
                            [](Row& r) { return r.text(0); });
    std::vector<std::string> want_names;
    for (const auto& t : want) want_names.push_back(t.name);
    EXPECT_EQ(*tables, want_names);  // and in creation order
    for (const auto& t : want) EXPECT_EQ(describe_table(*db, t.name), t.columns) << t.name;

    // Beside the indexes that the keys imply, only the ones the episode log reads by; no triggers.
    auto extra = db->query(
        "SELECT type || ' ' || name || ' ON ' || tbl_name FROM sqlite_master "
        "WHERE type IN ('index', 'trigger') AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY rowid",
        [](Row& r) { return r.text(0); });
    EXPECT_EQ(*extra, (std::vector<std::string>{"index episodes_by_session ON episodes",
                                                "index episodes_by_first ON episodes"}));
    auto indexed = [&](std::string_view index) {
        return *db->query(fmt::format("PRAGMA index_info({})", index), [](Row& r) { return r.text(2); });
    };
    // The order of columns matters, since an index is searched from its first column on.
    EXPECT_EQ(indexed("episodes_by_session"), (std::vector<std::string>{"agent_name", "session_id", "timestamp"}));
    EXPECT_EQ(indexed("episodes_by_first"), (std::vector<std::string>{"agent_name", "session_id"}));
    auto sql_of = [&](std::string_view table) {
        return (*db->query_one(
                    "SELECT sql FROM sqlite_master WHERE name = ?1", [](Row& r) { return r.text(0); }, table))
            .value();
    };
    // SQLite keeps the column part of a CREATE TABLE text as written, comments included. The CHECK
    // has to be sought there, as table_info does not show it.
    EXPECT_NE(sql_of("credentials").find("permitted_agents TEXT NOT NULL, -- JSON array"), std::string::npos);
    EXPECT_NE(sql_of("custom_tools").find("parameters_json TEXT NOT NULL, -- JSON Schema string"), std::string::npos);
    EXPECT_NE(sql_of("user_profile").find("CHECK (id = 1)"), std::string::npos);
}

TEST_F(DatabaseTest, NewDatabaseFileAndItsJournalAreOwnerOnly) {
    // The mask belongs to the whole process, so the destructor puts it back even when an ASSERT
    // leaves the test early.
    struct Umask {
        mode_t old = ::umask(022);  // the usual one, which leaves files readable by all
        ~Umask() { ::umask(old); }
    } umask_022;
    auto mode_of = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Keeps the nine permission bits and drops the file type, which st_mode holds as well.
        return st.st_mode & 0777;
    };
    struct Case {
        std::string_view name;
        std::function<Status()> create;
    };
    // Any of the three calls may be the first to create the file, so each is tried on a home
    // without one.
    for (const auto& c : std::initializer_list<Case>{
             {"init_database", [] { return init_database(); }},
             {"with_database",
              [] { return with_database([](Connection& db) { return db.execute("CREATE TABLE t (x)"); }); }},
             {"open_database",
              [] {
                  auto db = open_database();
                  // The lambda's return statements must agree on one type, so the failure is
                  // wrapped as a Status.
                  if (!db) return Status(fail(db.error()));
                  return db->execute("CREATE TABLE t (x)");
              }},
         }) {
        std::filesystem::remove_all(temp_.home());
        // Opening a database does not make its folder, so the two cases that skip init_database
        // need this.
        std::filesystem::create_directories(temp_.home() / "data");
        ASSERT_TRUE(c.create()) << c.name;
        EXPECT_EQ(mode_of(database_path()), 0600u) << c.name;
    }

    // The write-ahead log of a write in progress and its index, made by SQLite beside the file.
    auto db = open_database();
    // The last case has left table t in this file, which the insert below needs.
    ASSERT_TRUE(db);
    // The modes are read inside the transaction, while a connection is open and the log is in use;
    // closing the last connection would normally remove both files.
    ASSERT_TRUE(db->transaction(TransactionKind::Immediate, [&](Connection& c) -> Status {
        if (auto s = c.execute("INSERT INTO t VALUES ('secret')"); !s) return s;
        for (auto suffix : {"-wal", "-shm"}) {
            auto journal = database_path();
            // Appends to the file name itself; /= would start a new path component.
            journal += suffix;
            EXPECT_TRUE(std::filesystem::exists(journal)) << suffix;
            EXPECT_EQ(mode_of(journal), 0600u) << suffix;
        }
        return {};
    }));
}

TEST_F(SchemaTest, ConstraintsHoldAsDeclared) {
    // is_default is left out and must come back as 0 from the column default.
    sql("INSERT INTO llm_providers (name, driver, base_url, model, temperature, thinking) VALUES ('p', 'd', '', 'm', "
        "0.5, 0)");
    auto db = open_database();
    EXPECT_EQ(*db->query("SELECT is_default FROM llm_providers", [](Row& r) { return r.int64(0); }),
              std::vector<int64_t>{0});
    sql("INSERT INTO user_profile (id, profile_json, last_updated) VALUES (1, '{}', 0)");
    // The CHECK on id limits the profile table to a single row.
    auto second = db->execute("INSERT INTO user_profile (id, profile_json, last_updated) VALUES (2, '{}', 0)");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "CHECK constraint failed: id = 1");
    // Any number of channels without an agent, one per agent.
    for (auto id : {"a", "b"}) sql("INSERT INTO channels VALUES (?1, 'n', 'telegram', '{}', NULL, 0)", id);
    sql("INSERT INTO channels VALUES ('c', 'n', 'telegram', '{}', 'Alpha', 0)");
    auto taken = db->execute("INSERT INTO channels VALUES ('d', 'n', 'telegram', '{}', 'Alpha', 0)");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "UNIQUE constraint failed: channels.assigned_agent");
}

TEST_F(SchemaTest, InitAgainKeepsSchemaAndRows) {
    sql("INSERT INTO skills VALUES ('s1', 'n', 'd', 'c')");
    sql("INSERT INTO episodes VALUES ('e1', 1, 'Alpha', 'web_default', 't', 'o')");
    auto dump = [] {
        auto db = open_database();
        // Automatic indexes have no SQL text, and joining a NULL would make the whole line NULL,
        // hence IFNULL.
        return *db->query("SELECT type || ':' || name || ':' || IFNULL(sql, '') FROM sqlite_master ORDER BY rowid",
                          [](Row& r) { return r.text(0); });
    };
    auto before = dump();
    ASSERT_TRUE(init_database());
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(count("skills"), 1);
    EXPECT_EQ(count("episodes"), 1);
}

TEST_F(SchemaTest, ADatabaseMadeBeforeAnIndexGetsItAtTheNextInit) {
    sql("INSERT INTO episodes VALUES ('e1', 1, 'Alpha', 'web_default', 't', 'o')");
    sql("DROP INDEX episodes_by_first");
    ASSERT_TRUE(init_database());
    auto db = open_database();
    auto made = db->query_one("SELECT sql FROM sqlite_master WHERE name = 'episodes_by_first'",
                              [](Row& r) { return r.text(0); });
    ASSERT_TRUE(made && *made);
    // SQLite drops an IF NOT EXISTS from the text it stores, so this reads the same whether or not
    // the statement had one.
    EXPECT_EQ(**made, "CREATE INDEX episodes_by_first ON episodes (agent_name, session_id)");
    EXPECT_EQ(count("episodes"), 1);
}

TEST_F(DatabaseTest, WithoutTheDataFolderStoresFailAtOpenAndCreateNothing) {
    // SQLite creates a missing file but not a missing folder, so the store's call fails at the
    // open and leaves nothing behind.
    auto skills = list_skills();
    ASSERT_FALSE(skills);
    EXPECT_EQ(skills.error().message(), "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(temp_.home()));
}

TEST_F(DatabaseTest, InitStopsAtTheFolderAndAtTheFirstFailingTable) {
    // Three obstacles in the order init_database meets them: the folder, the file, the tables.
    // Each yields its own message, with the underlying reason as the cause.
    temp_.write(".tarvenix/data", "a file where the folder should be");
    auto blocked = init_database();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "Failed to create the data folder " + (temp_.home() / "data").string());
    EXPECT_EQ(blocked.error().causes(), std::vector<std::string>{"File exists (os error 17)"});

    std::filesystem::remove(temp_.home() / "data");
    std::filesystem::create_directories(database_path());  // a folder where the file should be
    auto unopenable = init_database();
    ASSERT_FALSE(unopenable);
    EXPECT_EQ(unopenable.error().message(), "Failed to open database " + database_path().string());
    EXPECT_EQ(unopenable.error().causes(), std::vector<std::string>{"unable to open database file"});

    std::filesystem::remove_all(temp_.home() / "data");
    std::filesystem::create_directories(temp_.home() / "data");
    {
        // The connection closes at the end of this block, before init_database runs.
        auto db = open_database();
        // An index under the name of the fourth table makes its CREATE fail.
        ASSERT_TRUE(db->execute("CREATE TABLE reminders (x)"));
        // Tables and indexes share one set of names in SQLite. In creation order skills follows
        // reminders, heartbeat_history and appearance_settings, so the first of these is found in
        // place, the next two are made, and the fourth fails.
        ASSERT_TRUE(db->execute("CREATE INDEX skills ON reminders (x)"));
    }
    auto failed = init_database();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Failed to create the database tables in " + database_path().string());
    EXPECT_EQ(failed.error().causes(), std::vector<std::string>{"there is already an index named skills"});
    auto db = open_database();
    auto tables = db->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid",
                            [](Row& r) { return r.text(0); });
    // The tables made before the failure stay: the error stops the work but does not undo it.
    EXPECT_EQ(*tables, (std::vector<std::string>{"reminders", "heartbeat_history", "appearance_settings"}));
}

TEST_F(SchemaTest, AnOldTableIsLeftAndItsStoreReportsTheDatabaseError) {
    sql("DROP TABLE skills");
    sql("CREATE TABLE skills (id TEXT PRIMARY KEY, title TEXT)");
    // A table that exists by name is accepted whatever its columns, so the mismatch surfaces only
    // when a query names a column it lacks.
    ASSERT_TRUE(init_database());
    auto skills = list_skills();
    ASSERT_FALSE(skills);
    EXPECT_EQ(skills.error().message(), "no such column: name");
}

// An episodes table of an older layout cannot take the indexes: they are logged and skipped,
// so that the program still starts and every other table is there.
TEST_F(DatabaseTest, AnIndexAnOldTableCannotTakeIsLoggedAndSkipped) {
    std::filesystem::create_directories(temp_.home() / "data");
    {
        auto db = open_database();
        ASSERT_TRUE(
            db->execute("CREATE TABLE episodes (id TEXT PRIMARY KEY, timestamp INTEGER NOT NULL, "
                        "agent_name TEXT NOT NULL, task TEXT NOT NULL, outcome TEXT NOT NULL)"));
        ASSERT_TRUE(db->execute("INSERT INTO episodes VALUES ('e1', 1, 'Alpha', 't', 'o')"));
    }
    // The second run meets the same table still without its indexes, so it must warn and succeed
    // again. Capturing per run keeps the warnings of the first from satisfying the second.
    for (int run = 0; run < 2; ++run) {
        tarvenix::testing::LogCapture logs;
        ASSERT_TRUE(init_database()) << run;
        for (auto index : {"episodes_by_session", "episodes_by_first"}) {
            EXPECT_TRUE(logs.contains(spdlog::level::warn, std::string("index ") + index)) << logs.text();
        }
        EXPECT_TRUE(logs.contains(spdlog::level::warn, "no such column: session_id")) << logs.text();
    }
    auto db = open_database();
    auto tables = db->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                            [](Row& r) { return r.text(0); });
    EXPECT_EQ(tables->size(), 12u);
    auto indexes = db->query_one("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'episodes_by_%'",
                                 [](Row& r) { return r.int64(0); });
    EXPECT_EQ(**indexes, 0);
    EXPECT_EQ(**db->query_one("SELECT COUNT(*) FROM episodes", [](Row& r) { return r.int64(0); }), 1);
    ASSERT_TRUE(save_skill({"s1", "n", "d", "c"}));
}

TEST_F(SchemaTest, TwoWritersAtOnceBothSucceedWithinTheBusyTimeOut) {
    std::promise<void> locked;
    auto holder = std::async(std::launch::async, [&]() -> Status {
        auto db = open_database();
        if (!db) return fail(db.error());
        return db->transaction(TransactionKind::Immediate, [&](Connection& c) -> Status {
            auto s = c.execute("INSERT INTO skills VALUES ('first', 'n', 'd', 'c')");
            // Set once the insert has run, when this transaction holds the write lock, and before
            // s is returned, so a failed insert does not leave the other thread waiting.
            locked.set_value();
            // Twice the wait that is required below, which leaves room for the time between the
            // signal and the start of the clock.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            return s;
        });
    });
    locked.get_future().wait();
    auto start = std::chrono::steady_clock::now();
    auto second = save_skill({"second", "n", "d", "c"});
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_TRUE(holder.get());
    EXPECT_GE(waited, std::chrono::milliseconds(200));  // it did wait for the lock
    EXPECT_EQ(count("skills"), 2);
}

// The kept connections: one per thread and file, reopened when the file changes or the
// process forks, never holding a transaction or a read past the call that made it.
class KeptConnectionTest : public testing::DbTest {
protected:
    // Which connection a call on this thread runs on.
    static Connection* connection_in_use() {
        // The address is only for comparing; the connection is meant to be used inside the call it
        // was passed to.
        auto used = with_database([](Connection& c) -> Result<Connection*> { return &c; });
        return used ? *used : nullptr;
    }
    static std::vector<std::string> skill_ids() {
        auto skills = list_skills();
        EXPECT_TRUE(skills) << skills.error().message();
        std::vector<std::string> ids;
        for (const auto& s : skills.value_or(std::vector<Skill>{})) ids.push_back(s.id);
        std::ranges::sort(ids);
        return ids;
    }
    // A database of its own at `file` holding one skill, written by a connection of its own.
    static void make_database(const std::filesystem::path& file, std::string_view skill_id) {
        // Opens the path directly and closes at the end of the function, so the connection kept
        // for this thread plays no part and learns of the new file only at its next use.
        auto db = Connection::open(file);
        ASSERT_TRUE(db) << db.error().message();
        ASSERT_TRUE(
            db->execute("CREATE TABLE skills (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
                        "description TEXT NOT NULL, content TEXT NOT NULL)"));
        ASSERT_TRUE(db->execute("INSERT INTO skills VALUES (?1, 'n', 'd', 'c')", skill_id));
    }
    static void remove_with_log(const std::filesystem::path& file) {
        // A log left behind could be taken as belonging to the next file at this path. Removing a
        // name that does not exist is no error.
        for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    }
};

TEST_F(KeptConnectionTest, EachThreadKeepsItsOwnAndAForkedChildOpensAnother) {
    Connection* kept = connection_in_use();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(connection_in_use(), kept);

    ASSERT_TRUE(save_skill({"parent", "n", "d", "c"}));
    // The child inherits the parent's connection and must neither use nor close it.
    tarvenix::testing::ChildProcesses child(1, [&](int) {
        // Counted before the first call in the child. With one descriptor inherited, the count
        // must then be 2: the child opened its own, and the inherited one was neither reused nor
        // closed.
        int inherited = open_database_files();
        auto seen = list_skills();
        return inherited > 0 && open_database_files() == inherited + 1 && seen && seen->size() == 1 &&
               save_skill({"child", "n", "d", "c"}).has_value();
    });
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(connection_in_use(), kept);
    // The parent's old connection sees the child's row, so it still works after the child has
    // ended.
    EXPECT_EQ(skill_ids(), (std::vector<std::string>{"child", "parent"}));

    Connection* other_thread = nullptr;
    // The first connection stays open meanwhile, so the two addresses cannot be equal by reuse of
    // memory.
    std::thread([&] { other_thread = connection_in_use(); }).join();
    EXPECT_NE(other_thread, nullptr);
    EXPECT_NE(other_thread, kept);
}

TEST_F(KeptConnectionTest, NoReadStaysOpenAfterACall) {
    ASSERT_TRUE(set_system_metadata("k", "parent"));
    // A single-row read stops at its row, before the statement is done.
    ASSERT_EQ(get_system_metadata("k").value(), "parent");

    auto other = open_database();
    ASSERT_TRUE(other);
    // Makes a checkpoint that is held up report it at once rather than wait for the reader.
    ASSERT_TRUE(other->execute("PRAGMA busy_timeout = 0"));
    // A reader still in the log would leave the checkpoint busy (first column 1).
    auto checkpoint = other->query_one("PRAGMA wal_checkpoint(TRUNCATE)", [](Row& r) { return r.int64(0); });
    ASSERT_TRUE(checkpoint) << checkpoint.error().message();
    EXPECT_EQ(checkpoint->value_or(-1), 0);

    tarvenix::testing::ChildProcesses child(1, [](int) { return set_system_metadata("k", "child").has_value(); });
    ASSERT_TRUE(child.wait());
    // A read left open would keep its snapshot, and this call would still return parent instead of
    // child.
    auto seen = get_system_metadata("k");
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_EQ(seen->value_or(""), "child");
}

TEST_F(KeptConnectionTest, AFileDeletedOrReplacedBetweenCallsIsOpenedAnew) {
    struct Case {
        std::string_view name;
        std::function<void()> change;
        std::vector<std::string> want;
    };
    // The path stays the same throughout and only the file behind it changes, so a kept connection
    // cannot be judged by its path alone.
    const auto file = database_path();
    const auto elsewhere = temp_.path() / "elsewhere.db";
    for (const auto& c : std::initializer_list<Case>{
             {"deleted, then made anew",
              [&] {
                  remove_with_log(file);
                  make_database(file, "anew");
              },
              {"anew"}},
             {"replaced by another file",
              [&] {
                  make_database(elsewhere, "replacement");
                  remove_with_log(file);
                  std::filesystem::rename(elsewhere, file);
              },
              {"replacement"}},
             {"deleted", [&] { remove_with_log(file); }, {}},
         }) {
        // Each case starts from a new file with one row, which is also read back, so this thread
        // has an open connection to it when the change comes.
        remove_with_log(file);
        ASSERT_TRUE(init_database()) << c.name;
        ASSERT_TRUE(save_skill({"old", "n", "d", "c"})) << c.name;
        ASSERT_EQ(skill_ids(), std::vector<std::string>{"old"}) << c.name;
        c.change();
        // An empty want means that not even the table exists, not that the list of skills is
        // empty.
        if (c.want.empty()) {
            // Made anew by the next call, empty, as a first call would.
            auto skills = list_skills();
            ASSERT_FALSE(skills) << c.name;
            EXPECT_EQ(skills.error().message(), "no such table: skills") << c.name;
            EXPECT_TRUE(std::filesystem::is_regular_file(file)) << c.name;
        } else {
            EXPECT_EQ(skill_ids(), c.want) << c.name;
        }
    }
}

// A connection opened while the home could not be written can never write, whatever the file
// becomes: once the home is writable again, the next write works without a restart.
TEST_F(KeptConnectionTest, AConnectionOpenedOnAReadOnlyHomeIsOpenedAnewOnceItIsWritable) {
    ASSERT_TRUE(set_system_metadata("k", "before"));
    // Root writes whatever the mode bits say: the child runs as another user, for whom they count.
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    if (root) {
        // The child needs to own the files, or its chmod calls would fail after it gives up root.
        ASSERT_EQ(::chown(temp_.path().c_str(), kNobody, kNobody), 0);
        for (const auto& e : std::filesystem::recursive_directory_iterator(temp_.path())) {
            ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
        }
    }
    const auto file = database_path();
    const auto data = file.parent_path();
    tarvenix::testing::ChildProcesses child(1, [&](int) {
        // The group has to go first; once the user is changed the process may no longer set it.
        if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return false;
        ::chmod(file.c_str(), 0400);
        ::chmod(data.c_str(), 0500);
        // This first call in the child opens its connection while writing is barred. The write
        // after the modes are restored can then only work through a new connection.
        bool refused = !set_system_metadata("k", "while read-only");
        ::chmod(data.c_str(), 0700);
        ::chmod(file.c_str(), 0600);
        bool written = set_system_metadata("k", "after").has_value();
        return refused && written && get_system_metadata("k").value_or(std::nullopt) == "after";
    });
    EXPECT_TRUE(child.wait());
}

TEST_F(KeptConnectionTest, AnotherHomeIsAnotherDatabase) {
    ASSERT_TRUE(save_skill({"first_home", "n", "d", "c"}));
    // The database path follows HOME, so this switches files between two calls on the same thread.
    platform::env::set("HOME", (temp_.path() / "second").string());
    ASSERT_TRUE(init_database());
    EXPECT_TRUE(skill_ids().empty());
    ASSERT_TRUE(save_skill({"second_home", "n", "d", "c"}));
    platform::env::set("HOME", temp_.path().string());
    // Back at the first path the earlier row is there and the second home's is not.
    EXPECT_EQ(skill_ids(), std::vector<std::string>{"first_home"});
}

TEST_F(KeptConnectionTest, ATransactionLeftOpenEndsWithItsCall) {
    auto left_open = with_database([](Connection& c) -> Status {
        // Begun by hand, so no helper commits it when the call returns. Although the call
        // succeeds, the row is rolled back, as the count of 0 shows.
        if (auto s = c.execute("BEGIN IMMEDIATE"); !s) return s;
        return c.execute("INSERT INTO skills VALUES ('half', 'n', 'd', 'c')");
    });
    ASSERT_TRUE(left_open) << left_open.error().message();
    auto still_open = with_database([](Connection& c) -> Result<bool> { return c.in_transaction(); });
    ASSERT_TRUE(still_open);
    EXPECT_FALSE(*still_open);
    EXPECT_EQ(count("skills"), 0);
    // Nor is the write lock still held.
    auto other = open_database();
    ASSERT_TRUE(other);
    // With no time-out, a lock still held would fail the insert at once.
    ASSERT_TRUE(other->execute("PRAGMA busy_timeout = 0"));
    EXPECT_TRUE(other->execute("INSERT INTO skills VALUES ('other', 'n', 'd', 'c')"));
}

TEST_F(KeptConnectionTest, ACallInsideACallSharesItsTransaction) {
    auto done = with_database([](Connection& c) {
        return c.transaction(TransactionKind::Immediate, [](Connection&) -> Status {
            // Its own connection would wait for this transaction's lock until the time-out.
            if (auto s = save_skill({"inner", "n", "d", "c"}); !s) return s;
            // The inner write is not committed yet, and the read sees it because it runs on the
            // same connection.
            return skill_ids() == std::vector<std::string>{"inner"} ? Status{} : fail("inner write not seen");
        });
    });
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(count("skills"), 1);
}

TEST_F(KeptConnectionTest, ManyThreadsReadAndWriteAtOnce) {
    constexpr int kThreads = 4, kRounds = 25;
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    // Ids run from t0-0 to t3-24, so no two threads write the same row, and 4 times 25 makes the
    // 100 skills counted at the end.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto id = fmt::format("t{}-{}", t, i);
                if (!save_skill({id, "n", "d", "c"}) || !set_system_metadata(id, id)) ++failures;
                // Reads its own write straight back, while other threads may be writing.
                auto mine = get_system_metadata(id);
                if (!mine || mine->value_or("") != id || !list_skills()) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(count("skills"), kThreads * kRounds);
}

TEST_F(DatabaseTest, AThreadsExitClosesItsConnections) {
    std::filesystem::create_directories(temp_.home() / "data");
    int while_running = -1;
    // Runs in a thread of its own because the kept connections close when their thread ends; join
    // returns after that, so the counts below are settled.
    std::thread([&] {
        EXPECT_TRUE(init_database());
        EXPECT_TRUE(save_skill({"s", "n", "d", "c"}));
        while_running = open_database_files();
    }).join();
    // init_database and save_skill together leave one descriptor open, not one each.
    EXPECT_EQ(while_running, 1);
    EXPECT_EQ(open_database_files(), 0);
    // The last connection to close folds the log back into the file and removes it.
    EXPECT_FALSE(std::filesystem::exists(database_path().string() + "-wal"));
    auto db = open_database();
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->query("SELECT id FROM skills", [](Row& r) { return r.text(0); }), std::vector<std::string>{"s"});
}

// A first start makes its tables in one commit, which writes each page to the log once; a
// commit per table writes the first page and the growing schema again and again.
TEST_F(DatabaseTest, AFirstInitWritesEachPageOnce) {
    ASSERT_TRUE(init_database());
    auto frames = with_database([](Connection& c) -> Result<std::pair<int64_t, int64_t>> {
        auto pages = c.query_one("PRAGMA page_count", [](Row& r) { return r.int64(0); });
        // Column 1 of the result is the number of frames in the log. PASSIVE reports it without
        // waiting for other connections.
        auto logged = c.query_one("PRAGMA wal_checkpoint(PASSIVE)", [](Row& r) { return r.int64(1); });
        if (!pages || !logged || !*pages || !*logged) return fail("unreadable counts");
        return std::pair(**logged, **pages);
    });
    ASSERT_TRUE(frames) << frames.error().message();
    // Say the file has 30 pages: a single commit that logs each page once gives at most 30 frames,
    // while further commits that touch page 1 again add to them and can push the count past 30.
    EXPECT_LE(frames->first, frames->second);
}

// The first statement reports what the file is; the log says why it is not written ahead.
TEST_F(DatabaseTest, AFileThatCannotTakeTheWriteAheadLogIsLogged) {
    std::filesystem::create_directories(database_path().parent_path());
    {
        std::ofstream out(database_path());
        // These 1024 bytes hold no SQLite header. SQLite does not read the file until a statement
        // needs it, so the open succeeds and the switch to WAL is what fails.
        out << std::string(1024, 'x');
    }
    tarvenix::testing::LogCapture logs;
    auto db = open_database();
    ASSERT_TRUE(db);
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Failed to switch the database to WAL: file is not a database"))
        << logs.text();
}

TEST_F(DatabaseTest, ConnectionsWriteAheadWithNormalSync) {
    ASSERT_TRUE(init_database());
    // Run on a kept and on a fresh connection, because WAL is recorded in the file but the sync
    // setting belongs to each connection and must be set each time.
    auto settings = [](Connection& c) -> Result<std::string> {
        auto mode = c.query_one("PRAGMA journal_mode", [](Row& r) { return r.text(0); });
        auto sync = c.query_one("PRAGMA synchronous", [](Row& r) { return r.int64(0); });
        if (!mode || !sync) return fail("unreadable settings");
        return fmt::format("{} {}", mode->value_or(""), sync->value_or(-1));
    };
    EXPECT_EQ(with_database(settings).value_or(""), "wal 1");  // 1: NORMAL
    auto fresh = open_database();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(settings(*fresh).value_or(""), "wal 1");
}

}  // namespace
}  // namespace tarvenix::db
