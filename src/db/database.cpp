#include "db/database.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/paths.h"

namespace tarvenix::db {
namespace {

constexpr std::string_view kDatabaseFile = "tarvenix.db";
// Connections one thread keeps, each to another path (homes change under tests).
constexpr size_t kKeptPaths = 4;

// In creation order: the tables, then (kIndexes) the indexes the episode log reads by.
// An index added later is made in an existing database at its next start.
constexpr auto kTables = std::to_array<std::string_view>({
    R"(CREATE TABLE IF NOT EXISTS reminders (
    id TEXT PRIMARY KEY,
    agent_name TEXT NOT NULL,
    content TEXT NOT NULL,
    due_at INTEGER NOT NULL,
    status TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS heartbeat_history (
    id TEXT PRIMARY KEY,
    agent_name TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL,
    prompt TEXT NOT NULL,
    response TEXT NOT NULL,
    action_taken INTEGER NOT NULL,
    token_usage_prompt INTEGER,
    token_usage_completion INTEGER,
    success INTEGER NOT NULL,
    error_message TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS appearance_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS skills (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL,
    content TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS agent_skills (
    agent_name TEXT,
    skill_id TEXT,
    PRIMARY KEY (agent_name, skill_id)
))",
    R"(CREATE TABLE IF NOT EXISTS credentials (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    value_encrypted TEXT NOT NULL,
    description TEXT NOT NULL,
    permitted_agents TEXT NOT NULL, -- JSON array
    created_by TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    last_modified_by TEXT NOT NULL,
    last_modified_at INTEGER NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS custom_tools (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL,
    parameters_json TEXT NOT NULL, -- JSON Schema string
    script_path TEXT NOT NULL,
    created_by TEXT NOT NULL,
    is_enabled INTEGER NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS llm_providers (
    name TEXT PRIMARY KEY,
    driver TEXT NOT NULL,
    base_url TEXT NOT NULL,
    model TEXT NOT NULL,
    temperature REAL NOT NULL,
    thinking INTEGER NOT NULL,
    max_tokens INTEGER,
    is_default INTEGER DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS user_profile (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    profile_json TEXT NOT NULL,
    summary TEXT,
    last_updated INTEGER NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS channels (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    channel_type TEXT NOT NULL,
    config_json TEXT NOT NULL,
    assigned_agent TEXT UNIQUE,
    last_updated INTEGER NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS episodes (
    id TEXT PRIMARY KEY,
    timestamp INTEGER NOT NULL,
    agent_name TEXT NOT NULL,
    session_id TEXT NOT NULL,
    task TEXT NOT NULL,
    outcome TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS system_metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))",
});

struct Index {
    std::string_view name;
    std::string_view sql;
};

constexpr std::array<Index, 2> kIndexes = {{
    {"episodes_by_session",
     "CREATE INDEX IF NOT EXISTS episodes_by_session ON episodes (agent_name, session_id, timestamp)"},
    // Within a session in stored order (the rowid follows the columns): its first episode.
    {"episodes_by_first", "CREATE INDEX IF NOT EXISTS episodes_by_first ON episodes (agent_name, session_id)"},
}};

// SQLite would make a missing file readable by all (less the umask), and its journal files
// take the file's mode: make it first, owner only, like every file that holds secrets. A
// failure here is left for SQLite to report in its own words.
// True when the file was made here, empty.
bool create_private(const std::filesystem::path& file) {
    if (!utf8::is_valid(file.native())) return false;  // refused by Connection::open, and nothing is made
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Runs a statement that is run once per connection, so it takes no place in the cache.
Status run_once(Connection& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    return stmt->run();
}

// Readers no longer block the writer and a commit costs no fsync (checkpoints do); the
// journal mode stays in the file. Left to the first statement to report when the file is
// no database or cannot take WAL (read-only), as it would without this.
// An empty file just made holds nothing to lose: turning it to WAL there needs none of the
// four syncs of a journalled change, which cost tens of milliseconds of a first start.
Result<Connection> open_and_set_up(const std::filesystem::path& file, bool fresh) {
    auto db = Connection::open(file);
    if (!db) return db;
    if (fresh) (void)run_once(*db, "PRAGMA synchronous = OFF");
    if (auto wal = run_once(*db, "PRAGMA journal_mode = WAL"); !wal) {
        log::get("tarvenix::db")->warn("Failed to switch the database to WAL: {}", wal.error().message());
    }
    (void)run_once(*db, "PRAGMA synchronous = NORMAL");
    return db;
}

// The tables in one transaction, where one statement at a time commits once per statement; a
// failure still keeps the tables made before it. In a database that has no table yet there is
// nothing to lose: its tables are written without waiting for the disk (the first commit to a
// new write-ahead log would sync it and its folder), and a crash before the log reaches the
// disk leaves a database without tables, which the next start makes again.
Status create_tables(Connection& db) {
    auto any = db.query_one("SELECT 1 FROM sqlite_master LIMIT 1", [](Row&) { return true; });
    bool empty = any && !*any;
    if (empty) (void)run_once(db, "PRAGMA synchronous = OFF");
    Status made = db.execute("BEGIN IMMEDIATE");
    for (size_t i = 0; made && i < kTables.size(); ++i) made = run_once(db, kTables[i]);
    for (size_t i = 0; made && i < kIndexes.size(); ++i) {
        auto indexed = run_once(db, kIndexes[i].sql);
        // A table of an older layout lacks a column the index names: without the index its
        // readers still work, or fail with the database's own words, and every other table
        // and command is still there. A failure that ended the transaction is no such case.
        if (!indexed && db.in_transaction()) {
            log::get("tarvenix::db")
                ->warn("Skipping the index {} of the database: {}", kIndexes[i].name, indexed.error().message());
            continue;
        }
        made = indexed;
    }
    if (db.in_transaction()) {
        if (auto committed = db.execute("COMMIT"); !committed && made) made = committed;
        if (db.in_transaction()) (void)db.execute("ROLLBACK");
    }
    if (empty) (void)run_once(db, "PRAGMA synchronous = NORMAL");
    return made;
}

Result<Connection> open_private(const std::filesystem::path& file) {
    bool fresh = create_private(file);
    return open_and_set_up(file, fresh);
}

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const char* file) {
    struct stat st {};
    if (::stat(file, &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::string shown(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

// This process's id without a system call on every lease; a fork() refreshes it in the child.
std::atomic<pid_t> g_pid{0};

void refresh_pid() { g_pid.store(::getpid(), std::memory_order_relaxed); }

pid_t this_pid() {
    static const bool registered = [] {
        refresh_pid();
        ::pthread_atfork(nullptr, nullptr, refresh_pid);
        return true;
    }();
    (void)registered;
    return g_pid.load(std::memory_order_relaxed);
}

}  // namespace

// One kept connection: the file it was opened on, in which process, and how many leases of
// this thread use it now.
struct KeptConnection {
    std::string path;
    std::optional<FileId> id;  // none when the file could not be told for sure: reopened next time
    pid_t pid = 0;
    std::optional<Connection> connection;
    int leases = 0;
    uint64_t last_used = 0;

    // True while the path still names the file this process opened.
    bool current() const { return pid == this_pid() && id && file_id(path.c_str()) == id; }
};

namespace {

// A forked child must neither use nor close what it inherited (closing could checkpoint or
// delete the parent's WAL); kept reachable so that leak checkers stay quiet.
void abandon(std::optional<Connection>& connection) {
    static std::mutex mutex;
    static auto* abandoned = new std::vector<std::unique_ptr<Connection>>;  // never freed
    std::lock_guard lock(mutex);
    abandoned->push_back(std::make_unique<Connection>(std::move(*connection)));
    connection.reset();
}

void close_kept(KeptConnection& kept) {
    if (kept.pid == this_pid()) {
        kept.connection.reset();
    } else {
        abandon(kept.connection);
    }
}

// Each thread's kept connections; a thread's exit closes them.
struct ThreadConnections {
    std::vector<std::unique_ptr<KeptConnection>> kept;
    uint64_t clock = 0;

    ~ThreadConnections() {
        for (auto& k : kept) close_kept(*k);
    }

    KeptConnection* find(const std::string& path) {
        for (auto& k : kept) {
            if (k->path == path) return k.get();
        }
        return nullptr;
    }

    void drop(KeptConnection* gone) {
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (it->get() == gone) {
                close_kept(**it);
                kept.erase(it);
                return;
            }
        }
    }

    // Adds a connection, closing the least recently used idle one beyond kKeptPaths.
    KeptConnection* add(std::unique_ptr<KeptConnection> fresh) {
        if (kept.size() >= kKeptPaths) {
            KeptConnection* oldest = nullptr;
            for (auto& k : kept) {
                if (k->leases == 0 && (!oldest || k->last_used < oldest->last_used)) oldest = k.get();
            }
            if (oldest) drop(oldest);
        }
        kept.push_back(std::move(fresh));
        return kept.back().get();
    }
};

thread_local ThreadConnections t_connections;

Result<std::unique_ptr<KeptConnection>> open_kept(const std::filesystem::path& file) {
    auto kept = std::make_unique<KeptConnection>();
    kept->path = file.native();
    kept->pid = this_pid();
    bool fresh = create_private(file);
    // The same file before and after the open is the file SQLite opened.
    auto before = file_id(file.c_str());
    auto db = open_and_set_up(file, fresh);
    if (!db) return fail(db.error());
    if (before && file_id(file.c_str()) == before) kept->id = before;
    kept->connection.emplace(std::move(*db));
    return kept;
}

}  // namespace

Result<ConnectionLease> ConnectionLease::acquire(const std::filesystem::path& file) {
    auto& threads = t_connections;
    KeptConnection* kept = threads.find(file.native());
    // One in use further up this thread's stack is shared as it is.
    if (kept && kept->leases == 0 && !kept->current()) {
        threads.drop(kept);
        kept = nullptr;
    }
    if (!kept) {
        auto opened = open_kept(file);
        if (!opened) return fail(opened.error());
        kept = threads.add(std::move(*opened));
    }
    kept->last_used = ++threads.clock;
    ++kept->leases;
    return ConnectionLease(kept);
}

ConnectionLease::~ConnectionLease() {
    if (!kept_) return;
    if (--kept_->leases > 0) return;
    // A call must not hand the next one its transaction.
    if (kept_->connection->in_transaction()) (void)kept_->connection->execute("ROLLBACK");
    // Opened while the file could not be written, it would refuse every write for good:
    // the next call opens the file afresh, and writes once the home is writable again.
    if (kept_->connection->read_only()) kept_->id.reset();
}

Connection& ConnectionLease::connection() const { return *kept_->connection; }

const std::filesystem::path& current_database_path() {
    // Made again only when the data folder is another one: every call of every store names it.
    thread_local std::filesystem::path data, file;
    auto now = config::data_dir();
    if (file.empty() || now.native() != data.native()) {
        file = now / kDatabaseFile;
        data = std::move(now);
    }
    return file;
}

std::filesystem::path database_path() { return current_database_path(); }

Result<Connection> open_database() { return open_private(database_path()); }

Status check_database(const std::filesystem::path& file) {
    auto db = Connection::open(file);
    if (!db) return fail(db.error());
    // No database, or a damaged schema, shows at the first read.
    auto listed = db->query("SELECT name FROM sqlite_master", [](Row& r) { return r.text(0); });
    if (!listed) return fail(listed.error());
    // The tables as this program makes them, to try each column on the file.
    auto reference = Connection::open(":memory:");
    if (!reference) return fail(reference.error());
    for (auto sql : kTables) {
        if (auto s = run_once(*reference, sql); !s) return s;
    }
    auto tables = reference->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid",
                                   [](Row& r) { return r.text(0); });
    if (!tables) return fail(tables.error());
    for (const auto& table : *tables) {
        auto columns = reference->query(
            "SELECT name FROM pragma_table_info(?1) ORDER BY cid", [](Row& r) { return r.text(0); }, table);
        if (!columns) return fail(columns.error());
        // Names of this program's own schema, unquoted: SQLite would read a quoted name that
        // is no column as a text.
        std::string select = "SELECT ";
        for (size_t i = 0; i < columns->size(); ++i) select += (i > 0 ? ", " : "") + (*columns)[i];
        select += " FROM " + table + " LIMIT 0";
        if (auto s = run_once(*db, select); !s) return s;
    }
    auto checked = db->query("PRAGMA quick_check(1)", [](Row& r) { return r.text(0); });
    if (!checked) return fail(checked.error());
    if (checked->empty() || checked->front() != "ok") {
        return fail(checked->empty() ? std::string("database disk image is malformed") : checked->front());
    }
    return {};
}

Status init_database() {
    auto data = config::data_dir();
    if (auto s = fs::create_dirs(data); !s) {
        return fail(s.error().context("Failed to create the data folder " + shown(data)));
    }
    auto file = data / kDatabaseFile;
    auto lease = ConnectionLease::acquire(file);
    if (!lease) return fail(lease.error().context("Failed to open database " + shown(file)));
    if (auto s = create_tables(lease->connection()); !s) {
        return fail(s.error().context("Failed to create the database tables in " + shown(file)));
    }
    return {};
}

}  // namespace tarvenix::db
