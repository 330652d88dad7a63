#include "db/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "common/fs.h"
#include "common/utf8.h"
#include "config/paths.h"

namespace tarvenix::db {
namespace {

constexpr std::string_view kDatabaseFile = "tarvenix.db";

// In creation order.
constexpr std::array<std::string_view, 12> kSchema = {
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
};

// SQLite would make a missing file readable by all (less the umask), and its journal files
// take the file's mode: make it first, owner only, like every file that holds secrets. A
// failure here is left for SQLite to report in its own words.
Result<Connection> open_private(const std::filesystem::path& file) {
    if (utf8::is_valid(file.native())) {  // else refused by Connection::open, and nothing is made
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    return Connection::open(file);
}

}  // namespace

std::filesystem::path database_path() { return config::data_dir() / kDatabaseFile; }

Result<Connection> open_database() { return open_private(database_path()); }

Status init_database() {
    auto data = config::data_dir();
    if (auto s = fs::create_dirs(data); !s) return s;
    auto db = open_private(data / kDatabaseFile);
    if (!db) return fail(db.error());
    for (auto statement : kSchema) {
        if (auto s = db->execute(statement); !s) return s;
    }
    return {};
}

}  // namespace tarvenix::db
