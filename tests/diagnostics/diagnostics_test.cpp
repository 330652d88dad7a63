#include "diagnostics/diagnostics.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "db/database.h"
#include "diagnostics/repair.h"
#include "diagnostics/doctor_kit.h"
#include "fakes/fake_http_server.h"
#include "fakes/one_provider_record.h"
#include "scheduler/scheduler.h"
#include "support/temp_home.h"

namespace tarvenix::diagnostics {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using tarvenix::testing::HeldPort;
using tarvenix::testing::StandInTools;

// Expected both for a tool that is absent and for a file that is not executable.
constexpr std::string_view kNotFound = "Not found in PATH. Install and add to environment PATH if needed.";
// Goes with a database that exists but cannot be used; a missing one gets a different hint.
const std::string kDatabaseHint =
    "Running 'tarvenix doctor --fix' moves a file that is no database aside and makes a new one; a damaged database "
    "needs to be mended or moved aside by hand.";

// Answers the same text whatever name it is asked for, so the workspace can be set up without the
// real embedded resources.
std::optional<std::string_view> carried_placeholder(std::string_view) { return "carried"; }

// Several tests run many cases within one fixture, so the helpers must be able to start over from
// any state an earlier case left.
class Diagnostics : public tarvenix::testing::TempHomeTest {
protected:
    // The base class is built first, so `temp_` is ready here. Construction also points PATH at
    // this folder, and destruction puts the old PATH back.
    StandInTools tools_{temp_.path() / "bin"};

    // Every folder, file and setting in place, the configured port free, the tools present.
    void make_healthy_home(std::uint16_t port) {
        // Deletes what the previous case broke or added, so that no fault carries over into the
        // next one.
        stdfs::remove_all(temp_.home());
        ASSERT_TRUE(initialize_workspace(carried_placeholder));
        set_config([&](config::Config& c) { c.gateway_port = port; });
        // Rewrites just these four scripts; a test that adds another name, such as python3, must
        // remove it itself.
        for (auto name : {"python", "git", "make", "ollama"}) tools_.add(name, std::string("echo ") + name + " 1.0");
    }
    // Goes through the real load and save, so settings that `change` does not touch keep their
    // values. A failed assertion here leaves only this helper, not the test that called it.
    void set_config(const std::function<void(config::Config&)>& change) {
        auto c = config::load_config();
        change(c);
        ASSERT_TRUE(config::save_config(c));
    }
    stdfs::path home(std::string_view rel = "") const { return rel.empty() ? temp_.home() : temp_.home() / rel; }
    // The database file replaced by `bytes`, without the journal of the one it replaces.
    void damage_database(std::string_view bytes) {
        // SQLite could apply a leftover "-wal" to the new file, and the check would then see more
        // than `bytes`. Removing a file that is not there does no harm.
        for (auto journal : {"-wal", "-shm"}) stdfs::remove(home("data/tarvenix.db").string() + journal);
        temp_.write(".tarvenix/data/tarvenix.db", bytes);
    }
};

// A tool is "ok" when it exits with 0, even if it prints nothing; other endings give "warn", not
// "error".
TEST_F(Diagnostics, ToolRunsAreRatedByHowTheyEnded) {
    struct Case {
        std::optional<std::string> script;  // none: no such tool
        std::string status, message;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "warn", std::string(kNotFound)},
             {"printf '  Version 1.2\\r\\nmore\\n'", "ok", "Installed: Version 1.2"},
             {"exit 0", "ok", "Installed: "},
             {"echo 'tool 2.0' >&2", "ok", "Installed: tool 2.0"},
             {"printf 'out '; echo err >&2", "ok", "Installed: out err"},
             {"echo \"$1\"", "ok", "Installed: --version"},
             {"echo nearly; exit 3", "warn", "Command exited with status exit code: 3"},
             {"kill -9 $$", "warn", "Command exited with status signal: 9"},
             {"exec /bin/sleep 30", "warn", "Command timed out after 0.3 s"},
         }) {
        // Clears the previous case's script, so that a case without a script really finds no tool.
        tools_.remove("probe");
        if (c.script) tools_.add("probe", *c.script);
        // The short limit bounds the wait for the hanging script and appears in its message as 0.3
        // s.
        auto [status, message] = check_cli_tool("probe", {"--version"}, 300ms);
        EXPECT_EQ(status_text(status), c.status) << c.script.value_or("<none>");
        EXPECT_EQ(message, c.message) << c.script.value_or("<none>");
    }
    // The file exists but has mode 0644, so it must be treated as if it were absent.
    tools_.add("probe", "echo never", /*executable=*/false);
    EXPECT_EQ(check_cli_tool("probe", {"--version"}).second, kNotFound);
}

// python3's result is used only if python did not succeed and python3 does; otherwise python's own
// result stands.
TEST_F(Diagnostics, PythonFallsBackToPython3OnlyWhenThatRuns) {
    struct Case {
        std::optional<std::string> python, python3;
        std::string status, message;
    };
    // With exits 41 and 2 the report names 41, python's code. A working python 2.7 is kept
    // although python3 is there too. A python that hangs gives way to python3 just as a missing
    // one does.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "echo Python 3.11.2", "ok", "Installed: Python 3.11.2"},
             {std::nullopt, std::nullopt, "warn", std::string(kNotFound)},
             {"exit 41", std::nullopt, "warn", "Command exited with status exit code: 41"},
             {"exit 41", "exit 2", "warn", "Command exited with status exit code: 41"},
             {"echo Python 2.7", "echo Python 3", "ok", "Installed: Python 2.7"},
             {"exec /bin/sleep 30", "echo Python 3", "ok", "Installed: Python 3"},
         }) {
        make_healthy_home(tarvenix::testing::free_port());
        // The healthy home comes with a working python, which must go before the case puts in its
        // own or none.
        tools_.remove("python");
        if (c.python) tools_.add("python", *c.python);
        if (c.python3) tools_.add("python3", *c.python3);
        // Only the hanging python waits out the time-out; the others may take a busy machine's while.
        const bool hangs = c.python && c.python->starts_with("exec /bin/sleep");
        auto report = run_diagnostics({.tool_timeout = hangs ? 300ms : 10s});
        // Index 14 is the first of the four tool items. It keeps the name "python" even when
        // python3 gave the answer.
        const auto& item = report.items.at(14);
        EXPECT_EQ(item.name, "python");
        EXPECT_EQ(item.status, c.status) << c.python.value_or("-") << " / " << c.python3.value_or("-");
        EXPECT_EQ(item.message, c.message) << c.python.value_or("-") << " / " << c.python3.value_or("-");
        EXPECT_FALSE(item.details);
        // Rebuilding the home leaves this script alone; left here, the first case's python3 would
        // answer in the second, which expects neither tool.
        tools_.remove("python3");
    }
}

// The checks look at one item per case, the faulty one, and at the totals; a fault may affect
// other items without failing the case.
TEST_F(Diagnostics, EachFaultShowsInItsOwnItem) {
    // One port serves all the cases, because the expected messages contain its number and are
    // built before the loop starts.
    const std::uint16_t port = tarvenix::testing::free_port();
    const std::string dir_hint(
        "Click 'Repair System' or run 'tarvenix doctor --fix' to create it safely without losing data.");
    const std::string file_hint(
        "Click 'Repair System' or run 'tarvenix doctor --fix' to extract embedded resources into AppData.");
    // Needs just the path, not the file, so it can be used in the table before the home is set up.
    auto q = [&](std::string_view rel) { return quoted_path(home(rel)); };
    // An error reply is enough: the check asks whether a server answers, not whether it answers
    // well.
    testing::FakeHttpServer ollama;
    ollama.otherwise([](const testing::RecordedRequest&) { return testing::Reply::text("gone", 404); });
    // Lives outside the cases, since a port taken inside `make` must stay taken while the
    // diagnostics run.
    std::optional<HeldPort> holder;
    const testing::OneProviderRecord stored("Local", "served-model");

    // `make` is stored and runs later, on a fresh home. A `want` without a last text expects an
    // item without details, and `options` applies to that case's run alone.
    struct Case {
        std::string fault;
        std::function<void()> make;
        size_t index;
        DiagnosticItem want;
        DiagnosticsOptions options = {};
    };
    // Provider names are matched loosely for validity, so "Open-AI" passes and is shown as
    // written. The model server's check compares exactly: "ollama" offline is an error, while
    // "Ollama" counts as another provider and gives a warning. An empty model name is still "ok".
    const std::vector<Case> cases{
        {"no data folder",
         [&] { stdfs::remove_all(home("data")); },
         1,
         {"System Directories", "Data directory (~/.tarvenix/data)", "error", "Directory missing: " + q("data"),
          dir_hint}},
        {"no persona folder",
         [&] { stdfs::remove_all(home("persona")); },
         2,
         {"System Directories", "Persona directory (~/.tarvenix/persona)", "error",
          "Directory missing: " + q("persona"), dir_hint}},
        {"a file where the persona folder goes",
         [&] {
             // The check asks only whether the path exists, so a plain file passes as the folder.
             stdfs::remove_all(home("persona"));
             temp_.write(".tarvenix/persona", "x");
         },
         2,
         {"System Directories", "Persona directory (~/.tarvenix/persona)", "ok", "Directory exists: " + q("persona")}},
        {"no static folder",
         [&] { stdfs::remove_all(home("static")); },
         3,
         {"System Directories", "Static assets directory (~/.tarvenix/static)", "error",
          "Directory missing: " + q("static"), dir_hint}},
        {"no app.js",
         [&] { stdfs::remove(home("static/app.js")); },
         5,
         {"Static UI Files", "app.js", "error", "File missing: " + q("static/app.js"), file_hint}},
        {"a folder where style.css goes",
         [&] {
             // The same holds the other way round: a folder of that name passes as the file.
             stdfs::remove(home("static/style.css"));
             stdfs::create_directory(home("static/style.css"));
         },
         6,
         {"Static UI Files", "style.css", "ok", "File exists: " + q("static/style.css")}},
        {"a dangling link for index.html",
         [&] {
             // The link itself is there, but the check follows it to a target that does not exist,
             // so the file counts as missing.
             stdfs::remove(home("static/index.html"));
             stdfs::create_symlink("gone", home("static/index.html"));
         },
         4,
         {"Static UI Files", "index.html", "error", "File missing: " + q("static/index.html"), file_hint}},
        {"no database",
         [&] { stdfs::remove(home("data/tarvenix.db")); },
         7,
         {"Configuration", "tarvenix.db", "warn", "SQLite database not found",
          "The SQLite database file is missing. Booting Tarvenix or running 'tarvenix doctor --fix' will initialize "
          "it automatically."}},
        {"a damaged database",
         [&] { damage_database("not sqlite"); },
         7,
         {"Configuration", "tarvenix.db", "error",
          "SQLite database cannot be used: " + q("data/tarvenix.db") + ": file is not a database", kDatabaseHint}},
        {"no config.toml",
         [&] { stdfs::remove(home("config.toml")); },
         8,
         {"Configuration", "config.toml", "error", "config.toml is missing",
          "Click 'Repair System' or run 'tarvenix doctor --fix' to regenerate a default config.toml configuration."}},
        {"provider written loosely",
         [&] { set_config([](auto& c) { c.llm_provider = "Open-AI"; }); },
         9,
         {"Configuration", "LLM Provider", "ok", "Provider 'Open-AI' is valid"}},
        {"no provider",
         [&] { set_config([](auto& c) { c.llm_provider = ""; }); },
         9,
         {"Configuration", "LLM Provider", "error", "Provider '' is invalid or unrecognized",
          "Set a valid provider like 'ollama', 'gemini', or 'openai' in your gateway settings."}},
        {"no model",
         [&] { set_config([](auto& c) { c.llm_model = ""; }); },
         10,
         {"Configuration", "LLM Model", "ok", "Selected model: "}},
        // The chats ask for the stored record's model, whatever llm_model says.
        {"a stored provider record",
         [&] { set_config([](auto& c) { c.llm_model = "gemma4"; }); },
         10,
         {"Configuration", "LLM Model", "ok", "Selected model: served-model"},
         {.provider_records = &stored}},
        {"no gateway port",
         [&] { set_config([](auto& c) { c.gateway_port.reset(); }); },
         11,
         {"Configuration", "Gateway Port", "ok", "Configured gateway port: 1627"}},
        {"port held by another socket",
         [&] { holder.emplace(port); },
         12,
         {"Services & Bindings", "Gateway Port Availability", "warn",
          "Port " + std::to_string(port) + " is currently in use / busy: Address already in use (os error 98)",
          "Another Tarvenix process or port conflict. If another instance is running, this is expected."}},
        {"port held by the calling server",
         [&] { holder.emplace(port); },
         12,
         {"Services & Bindings", "Gateway Port Availability", "ok",
          "Port " + std::to_string(port) + " is active (bound by this running web server)"},
         {.running_port = port}},
        {"port free",
         [] {},
         12,
         {"Services & Bindings", "Gateway Port Availability", "ok",
          "Port " + std::to_string(port) + " is available for binding"},
         {.running_port = static_cast<std::uint16_t>(port + 1)}},
        {"model server answering 404",
         [&] { platform::env::set("TARVENIX_OLLAMA_URL", ollama.base_url()); },
         13,
         {"Services & Bindings", "Ollama Service", "ok", "Ollama service online on " + ollama.base_url()}},
        {"model server offline, the provider",
         [&] { set_config([](auto& c) { c.llm_provider = "ollama"; }); },
         13,
         {"Services & Bindings", "Ollama Service", "error",
          "Ollama service is offline, but set as the active LLM provider",
          "Ollama application is not running. Launch the Ollama client or start the ollama service locally."}},
        {"model server offline, another provider",
         [&] { set_config([](auto& c) { c.llm_provider = "Ollama"; }); },
         13,
         {"Services & Bindings", "Ollama Service", "warn",
          "Ollama service is offline (non-blocking since Ollama is not active)",
          "Launch Ollama if you wish to run open-source models locally."}},
        {"no git", [&] { tools_.remove("git"); }, 15, {"CLI Tools", "git", "warn", std::string(kNotFound)}},
        {"make failing",
         [&] { tools_.add("make", "exit 2"); },
         16,
         {"CLI Tools", "make", "warn", "Command exited with status exit code: 2"}},
        {"ollama hanging",
         [&] { tools_.add("ollama", "exec /bin/sleep 30"); },
         17,
         {"CLI Tools", "ollama", "warn", "Command timed out after 0.3 s"}},
    };
    // Taken by value, because the loop sets the time-out in the case's options and the table is
    // const.
    for (auto c : cases) {
        make_healthy_home(port);
        // An earlier case points this at the fake server, and rebuilding the home does not undo
        // that.
        platform::env::set("TARVENIX_OLLAMA_URL", StandInTools::offline_url());
        // Frees the port that an earlier case held; this has to come before `make`, which may take
        // it again. Without it the "port free" case would find the port busy.
        holder.reset();
        c.make();
        // Set here for all cases, so that the hanging tool's message reads 0.3 s.
        c.options.tool_timeout = 300ms;
        auto report = run_diagnostics(c.options);
        // Stops the test before the index below could reach past the end of a shorter report.
        ASSERT_EQ(report.items.size(), 18u) << c.fault;
        // The three counters must add up to the number of items, so none is left out or counted
        // twice.
        EXPECT_EQ(report.ok_count + report.warn_count + report.error_count, 18u) << c.fault;
        const auto& got = report.items[c.index];
        EXPECT_EQ(got.category, c.want.category) << c.fault;
        EXPECT_EQ(got.name, c.want.name) << c.fault;
        EXPECT_EQ(got.status, c.want.status) << c.fault;
        EXPECT_EQ(got.message, c.want.message) << c.fault;
        EXPECT_EQ(got.details, c.want.details) << c.fault;
    }
    // The check itself wrote the missing file, so the next run finds it.
    stdfs::remove(home("config.toml"));
    (void)run_diagnostics({.tool_timeout = 300ms});
    // The case above still got "config.toml is missing" from such a run, so the file's absence is
    // noted before the default one is written.
    EXPECT_TRUE(stdfs::exists(home("config.toml")));
}

// A database or a configuration file that is there but cannot serve is a failed check that
// says why; an agent's own file adds its item only then.
TEST_F(Diagnostics, UnusableDatabaseAndConfigurationFilesFailWithTheirReason) {
    auto q = [&](std::string_view rel) { return quoted_path(home(rel)); };
    // Opens its own connection and closes it on return, so the change is finished before the
    // diagnostics open the file.
    auto sql = [](std::string_view statement) {
        auto db = db::open_database();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute(statement)) << statement;
    };
    const std::string config_hint =
        "Tarvenix runs with the default settings until the file is mended; it is left as it is.";
    const std::string agent_hint = "The agent runs with the global configuration until the file is mended.";
    // Here the index can point at an item that exists only because of the fault, so the expected
    // number of items is part of the case.
    struct Case {
        std::string fault;
        std::function<void()> make;
        size_t index;
        DiagnosticItem want;  // a `message` ending in ": " is the start of the message
        size_t items = 18;
    };
    // SQLite takes an empty file for a database without tables, so that case ends in the same "no
    // such table" as the dropped table, not in "file is not a database". A broken agent file puts
    // its item at index 9, ahead of "LLM Provider", for 19 in all; a usable one adds nothing, and
    // index 9 is the provider again.
    const std::vector<Case> cases{
        {"an episodes table of an older layout",
         [&] {
             // Replaces the table by one of the same name without session_id: finding the table is
             // not enough, its columns are checked too.
             sql("DROP TABLE episodes");
             sql("CREATE TABLE episodes (id TEXT PRIMARY KEY, timestamp INTEGER, agent_name TEXT, task TEXT, outcome "
                 "TEXT)");
         },
         7,
         {"Configuration", "tarvenix.db", "error",
          "SQLite database cannot be used: " + q("data/tarvenix.db") + ": no such column: session_id", kDatabaseHint}},
        {"a table missing",
         [&] { sql("DROP TABLE reminders"); },
         7,
         {"Configuration", "tarvenix.db", "error",
          "SQLite database cannot be used: " + q("data/tarvenix.db") + ": no such table: reminders", kDatabaseHint}},
        {"an empty database file",
         [&] { damage_database(""); },
         7,
         {"Configuration", "tarvenix.db", "error",
          "SQLite database cannot be used: " + q("data/tarvenix.db") + ": no such table: reminders", kDatabaseHint}},
        {"config.toml not parsing",
         [&] { temp_.write(".tarvenix/config.toml", "llm_provider = \n"); },
         8,
         {"Configuration", "config.toml", "error", "config.toml cannot be used: " + q("config.toml") + ": ",
          config_hint}},
        {"config.toml without a required key",
         [&] { temp_.write(".tarvenix/config.toml", "llm_provider = \"ollama\"\n"); },
         8,
         {"Configuration", "config.toml", "error", "config.toml cannot be used: " + q("config.toml") + ": ",
          config_hint}},
        {"config.toml with a secret the vault cannot read",
         [&] {
             auto text = temp_.read(".tarvenix/config.toml");
             // The text sought is exactly 16 characters long, quotes included. It must be in the
             // saved file: if it were not, `find` would give npos and `replace` would throw. The
             // expected message names the key whose value could not be read.
             text.replace(text.find("llm_api_key = \"\""), 16, "llm_api_key = \"vault:v1:00\"");
             temp_.write(".tarvenix/config.toml", text);
         },
         8,
         {"Configuration", "config.toml", "error",
          "config.toml cannot be used: " + q("config.toml") + ": llm_api_key: ", config_hint}},
        {"an agent's config.toml not parsing",
         [&] { temp_.write(".tarvenix/persona/Beta/config.toml", "not = [toml"); },
         9,
         {"Configuration", "persona/Beta/config.toml", "error",
          "config.toml of agent 'Beta' cannot be used: " + q("persona/Beta/config.toml") + ": ", agent_hint},
         19},
        {"an agent's usable config.toml",
         [&] { ASSERT_TRUE(config::save_agent_config("Beta", config::Config::default_config())); },
         9,
         {"Configuration", "LLM Provider", "ok", "Provider 'ollama' is valid"}},
    };
    const std::uint16_t port = tarvenix::testing::free_port();
    for (const auto& c : cases) {
        // Must come before `make`, whose faults alter the files and tables that this sets up.
        make_healthy_home(port);
        c.make();
        auto report = run_diagnostics({.tool_timeout = 300ms});
        ASSERT_EQ(report.items.size(), c.items) << c.fault;
        EXPECT_EQ(report.ok_count + report.warn_count + report.error_count, c.items) << c.fault;
        const auto& got = report.items[c.index];
        EXPECT_EQ(got.category, c.want.category) << c.fault;
        EXPECT_EQ(got.name, c.want.name) << c.fault;
        EXPECT_EQ(got.status, c.want.status) << c.fault;
        if (c.want.message.ends_with(": ")) {  // and then the reader's or the vault's own words
            EXPECT_TRUE(got.message.starts_with(c.want.message)) << c.fault << "\n" << got.message;
            // The message has to be longer than its fixed start, or the reason would be missing.
            EXPECT_GT(got.message.size(), c.want.message.size()) << c.fault;
        } else {
            EXPECT_EQ(got.message, c.want.message) << c.fault;
        }
        EXPECT_EQ(got.details, c.want.details) << c.fault;
    }
}

// A damaged scheduler file stops its jobs, and so does moving it aside: after the fixed checks,
// the doctor names the damage, then the copy that a save moved it to, until that copy is gone.
TEST_F(Diagnostics, DamagedSchedulerFilesAndTheirCopiesAreReported) {
    // `damage` is the reader's complaint with its position, and `stops` is what no longer works;
    // both the error and the later warning end with `stops`.
    struct Case {
        std::string file, text, damage, stops;
    };
    // Columns count from 1. The first text breaks off after its 15th character, the open bracket,
    // and is reported there; in "[] x" the array is complete and the stray x is the 4th character.
    for (const auto& c : std::vector<Case>{
             {"scheduler.json", "{\"cron_jobs\": [", "not a valid scheduler file at line 1 column 15",
              "its jobs and tasks do not run"},
             {"scheduler_runs.json", "[] x", "not a valid scheduler file at line 1 column 4",
              "its runs are not listed"},
         }) {
        SCOPED_TRACE(c.file);
        // A new home also drops the copies made for the previous file, which would otherwise add
        // to the report.
        make_healthy_home(tarvenix::testing::free_port());
        temp_.write(".tarvenix/data/" + c.file, c.text);
        auto report = run_diagnostics({.tool_timeout = 300ms});
        // The 18 fixed items and one for the damaged file, which comes last.
        ASSERT_EQ(report.items.size(), 19u);
        EXPECT_EQ(report.error_count + report.warn_count + report.ok_count, 19u);
        const auto& damaged = report.items.back();
        EXPECT_EQ(damaged.category, "Configuration");
        EXPECT_EQ(damaged.name, c.file);
        EXPECT_EQ(damaged.status, "error");
        EXPECT_EQ(damaged.message, c.file + " is damaged (" + c.damage + "): " + c.stops);
        EXPECT_EQ(damaged.details,
                  "Mend the file, or change the schedule: the file is then moved aside and a new one started.");

        // Twice, so that a second copy is made.
        for (int i = 0; i < 2; ++i) {
            // Loading goes on despite the damage, and the save that follows moves the damaged file
            // aside and starts a new one. The next line damages the file again, so the second
            // round has something to move.
            ASSERT_TRUE(scheduler::Scheduler::load()->upsert_job("new", "* * * * *", "i", "Alpha"));
            temp_.write(".tarvenix/data/" + c.file, c.text);
        }
        // The last round left a damaged file behind; without it, only the copies remain to be
        // reported.
        stdfs::remove(home("data") / c.file);
        std::vector<std::string> copies;
        for (const auto& e : stdfs::directory_iterator(home("data"))) {
            auto name = e.path().filename().string();
            if (name.starts_with(c.file + ".corrupt-")) copies.push_back(name);
        }
        ASSERT_EQ(copies.size(), 2u);
        // A directory is listed in no particular order, but the report names the newest copy.
        // Sorting by length first puts a name with an added number after the plain one; names of
        // equal length are compared as text. So `copies[1]` is the newest.
        std::sort(copies.begin(), copies.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;  // "-<n>" follows the first of a second
        });
        report = run_diagnostics({.tool_timeout = 300ms});
        ASSERT_EQ(report.items.size(), 19u);
        const auto& moved = report.items.back();
        EXPECT_EQ(moved.name, c.file);
        EXPECT_EQ(moved.status, "warn");
        // Only the newest copy is named, and older ones are merely counted: two copies give "(and
        // 1 earlier)". The status is a warning now, as no damaged file is in place.
        EXPECT_EQ(moved.message,
                  c.file + " was damaged and moved aside to " + copies[1] + " (and 1 earlier): " + c.stops);
        EXPECT_EQ(moved.details, "Add back what you need from that copy, then remove it.");

        for (const auto& copy : copies) stdfs::remove(home("data") / copy);
        // With the copies gone the additional item goes too, although the file itself is still
        // absent: a missing scheduler file is no fault.
        EXPECT_EQ(run_diagnostics({.tool_timeout = 300ms}).items.size(), 18u);
    }
}

TEST_F(Diagnostics, PathsAreShownQuotedWithEscapes) {
    struct Case {
        std::string path, shown;
    };
    // Backslashes and double quotes are escaped, single quotes are not. A precomposed é stays
    // readable, but a combining accent or a zero-width space, hard to see in a message, is written
    // as its code in braces. The path with a zero byte is given its length, 4, because the string
    // would otherwise end at that byte.
    for (const auto& c : std::vector<Case>{
             {"C:\\Users\\op\\.tarvenix", R"~("C:\\Users\\op\\.tarvenix")~"},
             {"/home/o'neil/\"x\"", R"~("/home/o'neil/\"x\"")~"},
             {"/a\tb\nc\rd", R"~("/a\tb\nc\rd")~"},
             {std::string("/a\0b", 4), R"~("/a\0b")~"},
             {"/caf\xc3\xa9/e\xcc\x81", "\"/caf\xc3\xa9/e\\u{301}\""},
             {"/zero\xe2\x80\x8bwidth", R"~("/zero\u{200b}width")~"},
         }) {
        EXPECT_EQ(quoted_path(c.path), c.shown) << c.path;
    }
}

}  // namespace
}  // namespace tarvenix::diagnostics
