/*
 * Runs initialize_workspace on a temporary home and looks at the files it leaves. Together the
 * tests fix its contract: it fills an empty profile, keeps what the operator already has, replaces
 * the interface files and stops at the first step that fails. The steps go from folders to static
 * files, config.toml, the persona and last the database.
 */
#include "main/workspace.h"

#include <sys/stat.h>

#include <map>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "config/paths.h"
#include "config/persona.h"
#include "db/database.h"
#include "platform/env.h"
#include "support/temp_home.h"
#include "web/embedded.h"

namespace tarvenix::main {
namespace {

namespace stdfs = std::filesystem;
using config::load_persona;
using config::persona_dir;

class WorkspaceTest : public tarvenix::testing::TempHomeTest {
protected:
    // Every entry below the home folder: path, content (files) and modification time.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (const auto& e : stdfs::recursive_directory_iterator(temp_.home())) {
            // Reads the entry itself and not the target of a link. The nanoseconds matter: a file
            // rewritten with equal content within the same second still shows up as changed.
            struct stat st;
            ::lstat(e.path().c_str(), &st);
            auto rel = e.path().lexically_relative(temp_.home()).string();
            out[rel] = (e.is_regular_file() ? *fs::read_file(e.path()) : "<folder>") + "@" +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        }
        return out;
    }
    bool exists(const std::string& rel) const { return stdfs::exists(temp_.home() / rel); }
};

// The exact bytes of a fresh config.toml, so key order and blank lines count as well.
constexpr std::string_view kDefaultConfigToml =
    "llm_provider = \"ollama\"\n"
    "llm_api_key = \"\"\n"
    "llm_model = \"gemma4\"\n"
    "streaming = true\n"
    "search_provider = \"duckduckgo\"\n"
    "search_api_key = \"\"\n"
    "gateway_port = 1627\n"
    "gateway_bind_any = true\n"
    "require_approval = true\n"
    "cost_per_million_tokens = 0.01\n"
    "daily_limit_usd = 10.0\n"
    "monthly_limit_usd = 100.0\n"
    "track_per_agent = true\n"
    "warn_at_percent = 80\n"
    "blocked_commands = \"shutdown,restart,reboot,halt,poweroff,rm -rf /,mkfs,format,diskpart\"\n"
    "\n"
    "[heartbeat]\n"
    "enabled = false\n"
    "interval = \"30m\"\n"
    "active_hours_start = \"08:00\"\n"
    "active_hours_end = \"22:00\"\n"
    "timezone = \"local\"\n"
    "weekends = true\n"
    "jitter_seconds = 30\n";

TEST_F(WorkspaceTest, AnEmptyProfileBecomesACompleteHome) {
    // If the variable were taken over, the model in the written file would no longer be gemma4 and
    // the comparison below would fail.
    platform::env::set("TARVENIX_LLM_MODEL", "from-the-environment");  // the repair ignores it
    ASSERT_FALSE(stdfs::exists(temp_.home()));
    auto done = initialize_workspace();
    ASSERT_TRUE(done) << done.error().message();

    for (auto dir : {"data", "persona", "static", "persona/Alpha"})
        EXPECT_TRUE(stdfs::is_directory(temp_.home() / dir)) << dir;
    for (auto name : {"index.html", "app.js", "style.css"}) {
        EXPECT_EQ(temp_.read(stdfs::path(".tarvenix/static") / name), *web::embedded_file(name)) << name;
    }
    // This file is the operator's own and is not created for them.
    EXPECT_FALSE(exists("static/appearance.js"));
    EXPECT_EQ(temp_.read(".tarvenix/config.toml"), kDefaultConfigToml);
    EXPECT_EQ(load_persona("Alpha", persona_dir()),
              *fs::read_file(stdfs::path(TARVENIX_TEST_DATA) / "persona" / "default_alpha.txt"));
    auto db = db::open_database();
    ASSERT_TRUE(db);
    auto tables =
        db->query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'", [](db::Row& r) { return r.int64(0); });
    // The query gives one value per row, so this is a list with the single element 12, the number
    // of tables.
    EXPECT_EQ(*tables, std::vector<int64_t>{12});
    EXPECT_FALSE(exists("master.key"));  // the vault is not touched
}

TEST_F(WorkspaceTest, ASecondRunChangesNothingButTheInterfaceFiles) {
    ASSERT_TRUE(initialize_workspace());
    auto before = snapshot();
    ASSERT_TRUE(initialize_workspace());
    auto after = snapshot();
    // The loop below walks the old entries alone; equal sizes rule out additional ones.
    ASSERT_EQ(after.size(), before.size());  // no temporary file left behind either
    for (const auto& [path, state] : before) {
        // SQLite rewrites its shared-memory index of the write-ahead log at every read.
        if (path.starts_with("static") || path.ends_with(".db-shm")) continue;
        // A path that has vanished yields an empty string here, which never equals a recorded
        // state.
        EXPECT_EQ(after[path], state) << path;
    }
}

TEST_F(WorkspaceTest, OperatorFilesStayAndInterfaceFilesAreReplacedWhole) {
    // Not valid TOML, yet it must survive: the file's presence decides, not whether it can be
    // parsed. The empty USER.md below likewise counts as present.
    temp_.write(".tarvenix/config.toml", "this is [ not toml");
    temp_.write(".tarvenix/persona/Alpha/USER.md", "");
    temp_.write(".tarvenix/static/index.html", "edited by the operator");
    temp_.write(".tarvenix/static/appearance.js", "kept");
    // A reader that has the old page open keeps reading it whole.
    int reader = ::open((temp_.home() / "static/index.html").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    ASSERT_TRUE(initialize_workspace());
    EXPECT_EQ(temp_.read(".tarvenix/config.toml"), "this is [ not toml");
    EXPECT_EQ(temp_.read(".tarvenix/persona/Alpha/USER.md"), "");
    EXPECT_EQ(temp_.read(".tarvenix/static/index.html"), *web::embedded_file("index.html"));
    EXPECT_EQ(temp_.read(".tarvenix/static/appearance.js"), "kept");
    char old[64] = {};
    // The old text is 22 bytes long. Reading at most 63 leaves a zero at the end for the string
    // comparison.
    EXPECT_EQ(::read(reader, old, sizeof old - 1), 22);
    EXPECT_STREQ(old, "edited by the operator");
    ::close(reader);
}

TEST_F(WorkspaceTest, AFailureStopsAtItsStep) {
    struct Case {
        std::string blocker;  // made before the run: a file where a folder goes, or a folder where a file goes
        bool blocker_is_folder;
        std::string error;
        std::vector<std::string> made, not_made;
    };
    // The rows show the order of the steps. A file named data stops the run before persona exists;
    // a folder at app.js stops it after index.html and before style.css; a file at persona/Alpha
    // stops it after config.toml and before the database.
    for (const auto& c : std::vector<Case>{
             {"data", false, "File exists (os error 17)", {}, {"persona", "static", "config.toml"}},
             {"static/app.js/inside",
              true,
              "Is a directory (os error 21)",
              {"static/index.html"},
              {"static/style.css", "config.toml", "persona/Alpha", "data/tarvenix.db"}},
             {"persona/Alpha",
              false,
              "File exists (os error 17)",
              {"static/style.css", "config.toml"},
              {"data/tarvenix.db"}},
         }) {
        stdfs::remove_all(temp_.home());
        if (c.blocker_is_folder) {
            // Creates app.js as a folder with something inside, so no file can be put in its
            // place.
            stdfs::create_directories(temp_.home() / c.blocker);
        } else {
            temp_.write(stdfs::path(".tarvenix") / c.blocker, "x");
        }
        auto done = initialize_workspace();
        ASSERT_FALSE(done) << c.blocker;
        EXPECT_EQ(done.error().message(), c.error) << c.blocker;
        // What was done before the failing step stays on disk; nothing is rolled back.
        for (const auto& p : c.made) EXPECT_TRUE(exists(p)) << c.blocker << ": " << p;
        for (const auto& p : c.not_made) EXPECT_FALSE(exists(p)) << c.blocker << ": " << p;
    }
}

}  // namespace
}  // namespace tarvenix::main
