#include "main/doctor_command.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "diagnostics/doctor_kit.h"
#include "fakes/fake_http_server.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "web/router.h"
#include "../web/web_kit.h"

namespace tarvenix::main {
namespace {

namespace stdfs = std::filesystem;
using diagnostics::quoted_path;
using tarvenix::testing::HeldPort;
using tarvenix::testing::run_program;

// The parentheses matter: they ask for 51 copies of '='. With braces the compiler would take 51 as
// a character code and build the two-character string "3=".
const std::string kSeparator(51, '=');

class DoctorCommand : public tarvenix::testing::TempHomeTest {
protected:
    tarvenix::testing::StandInTools tools_{temp_.path() / "bin"};

    // An empty rel is handled apart because joining a path with an empty one appends a slash, and
    // the report prints the base directory without it.
    std::string q(std::string_view rel) const { return quoted_path(rel.empty() ? temp_.home() : temp_.home() / rel); }
    // Loads and saves the whole file so that the other settings stay as they were. A failed
    // assertion returns from this helper alone, and the calling test goes on.
    void set_port(std::uint16_t port) {
        auto c = config::load_config();
        c.gateway_port = port;
        ASSERT_TRUE(config::save_config(c));
    }
    // The route's answer on the same home, for this server running on `running_port`.
    std::string route_json(std::uint16_t running_port) {
        // This config goes into the server's state and is not saved, so config.toml on disk may
        // name a different port. That difference is what lets a caller tell the running port from
        // the configured one.
        auto c = config::Config::default_config();
        c.gateway_port = running_port;
        web::Router router(web::testing::make_test_state(c), web::route_table(), web::StaticFiles(temp_.path()));
        web::Request request = web::testing::make_request("GET", "/api/doctor");
        return router.handle(request).body;
    }
};

// A fresh home holding only its config.toml, which names a port this test holds.
TEST_F(DoctorCommand, AFreshHomePrintsEveryLineOfTheReport) {
    tools_.add("python3", "echo Python 3.11.2");
    tools_.add("git", "echo git version 2.39.2");
    // Holds the port until the test ends, so the availability check meets a busy port in both
    // passes and gives the third warning.
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    const std::string port = std::to_string(held.port());
    // Both values must give the very same text, so the report has no colour codes to switch off.
    for (auto no_color : {"1", ""}) {
        // A run creates folders and a database, so each pass starts again from a home with nothing
        // but the config file.
        stdfs::remove_all(temp_.home());
        auto c = config::Config::default_config();
        c.gateway_port = held.port();
        ASSERT_TRUE(config::save_config(c));
        // The pairs are environment variables for the child. Its exit code is 0 although the
        // report holds five errors: findings are not a failure of the command.
        auto r = run_program({"doctor"}, {{"NO_COLOR", no_color}});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        const std::string nf = "Not found in PATH. Install and add to environment PATH if needed.";
        // The whole output is compared, so order, marks and spacing are fixed too. The data and
        // persona folders are OK although the test never made them, because start-up creates them;
        // the static folder is left missing until a repair. The totals follow from the lines: 3
        // directories, 5 configuration items and 2 tools are OK, the port and 2 tools warn, and
        // the static folder, its 3 files and the Ollama service are errors, 18 items together.
        EXPECT_EQ(
            r.out,
            kSeparator + "\n  Tarvenix System Diagnostics (Doctor)\n" + kSeparator + "\n" +
                "✅ [OK]   [System Directories] Base directory (~/.tarvenix) - Directory exists: " + q("") + "\n" +
                "✅ [OK]   [System Directories] Data directory (~/.tarvenix/data) - Directory exists: " + q("data") +
                "\n" + "✅ [OK]   [System Directories] Persona directory (~/.tarvenix/persona) - Directory exists: " +
                q("persona") + "\n" +
                "❌ [ERR]  [System Directories] Static assets directory (~/.tarvenix/static) - Directory missing: " +
                q("static") + "\n" +
                "           └─ Note: Click 'Repair System' or run 'tarvenix doctor --fix' to create it safely without "
                "losing data.\n" +
                "❌ [ERR]  [Static UI Files] index.html - File missing: " + q("static/index.html") + "\n" +
                "           └─ Note: Click 'Repair System' or run 'tarvenix doctor --fix' to extract embedded "
                "resources into AppData.\n" +
                "❌ [ERR]  [Static UI Files] app.js - File missing: " + q("static/app.js") + "\n" +
                "           └─ Note: Click 'Repair System' or run 'tarvenix doctor --fix' to extract embedded "
                "resources into AppData.\n" +
                "❌ [ERR]  [Static UI Files] style.css - File missing: " + q("static/style.css") + "\n" +
                "           └─ Note: Click 'Repair System' or run 'tarvenix doctor --fix' to extract embedded "
                "resources into AppData.\n" +
                "✅ [OK]   [Configuration] tarvenix.db - SQLite database active: " + q("data/tarvenix.db") + "\n" +
                "✅ [OK]   [Configuration] config.toml - config.toml exists: " + q("config.toml") + "\n" +
                "✅ [OK]   [Configuration] LLM Provider - Provider 'ollama' is valid\n" +
                "✅ [OK]   [Configuration] LLM Model - Selected model: gemma4\n" +
                "✅ [OK]   [Configuration] Gateway Port - Configured gateway port: " + port + "\n" +
                "⚠️ [WARN] [Services & Bindings] Gateway Port Availability - Port " + port +
                " is currently in use / busy: Address already in use (os error 98)\n" +
                "           └─ Note: Another Tarvenix process or port conflict. If another instance is running, this "
                "is expected.\n" +
                "❌ [ERR]  [Services & Bindings] Ollama Service - Ollama service is offline, but set as the active LLM "
                "provider\n" +
                "           └─ Note: Ollama application is not running. Launch the Ollama client or start the ollama "
                "service locally.\n" +
                "✅ [OK]   [CLI Tools] python - Installed: Python 3.11.2\n" +
                "✅ [OK]   [CLI Tools] git - Installed: git version 2.39.2\n" + "⚠️ [WARN] [CLI Tools] make - " +
                nf + "\n" + "⚠️ [WARN] [CLI Tools] ollama - " + nf + "\n" + kSeparator +
                "\nSummary: 10 OK, 3 Warnings, 5 Errors\n" + kSeparator + "\n" +
                "⚠️ Some diagnostics failed. Run 'tarvenix doctor --fix' to repair automatically.\n")
            << "NO_COLOR=" << no_color;
    }
}

TEST_F(DoctorCommand, EachFaultIsOneLineOfTheCommandAndOneItemOfTheRoute) {
    const std::uint16_t port = tarvenix::testing::free_port();
    // Empty until the busy-port case fills it. It is declared before the cases because their
    // functions capture it by reference and run later, in the loop.
    std::optional<HeldPort> holder;
    struct Case {
        std::string fault;
        std::function<void()> make;
        std::string line;  // the command's lines for the item
        std::string item;  // the route's JSON for the item
    };
    const std::string dir_note =
        "           └─ Note: Click 'Repair System' or run 'tarvenix doctor --fix' to create it safely without losing "
        "data.\n";
    // Escapes a path as it appears inside a JSON string: a quote becomes \" and a backslash
    // becomes two. Without this, the quoting that quoted_path adds would not match the route's
    // body.
    auto json_q = [&](std::string_view rel) {
        std::string out;
        for (char c : q(rel)) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        return out;
    };
    const std::vector<Case> cases{
        {"no static folder", [&] { stdfs::remove_all(temp_.home() / "static"); },
         "❌ [ERR]  [System Directories] Static assets directory (~/.tarvenix/static) - Directory missing: " +
             q("static") + "\n" + dir_note,
         R"~({"category":"System Directories","name":"Static assets directory (~/.tarvenix/static)","status":"error","message":"Directory missing: )~" +
             json_q("static") +
             R"~(","details":"Click 'Repair System' or run 'tarvenix doctor --fix' to create it safely without losing data."})~"},
        {"no style.css", [&] { stdfs::remove(temp_.home() / "static/style.css"); },
         "❌ [ERR]  [Static UI Files] style.css - File missing: " + q("static/style.css") +
             "\n"
             "           └─ Note: Click 'Repair System' or run 'tarvenix doctor --fix' to extract embedded resources "
             "into AppData.\n",
         R"~({"category":"Static UI Files","name":"style.css","status":"error","message":"File missing: )~" +
             json_q("static/style.css") +
             R"~(","details":"Click 'Repair System' or run 'tarvenix doctor --fix' to extract embedded resources into AppData."})~"},
        {"unknown provider",
         [&] {
             // Works on the saved file, so the port that the loop stored a moment earlier is kept.
             auto c = config::load_config();
             c.llm_provider = "nosuch";
             ASSERT_TRUE(config::save_config(c));
         },
         "❌ [ERR]  [Configuration] LLM Provider - Provider 'nosuch' is invalid or unrecognized\n"
         "           └─ Note: Set a valid provider like 'ollama', 'gemini', or 'openai' in your gateway settings.\n",
         R"~({"category":"Configuration","name":"LLM Provider","status":"error","message":"Provider 'nosuch' is invalid or unrecognized","details":"Set a valid provider like 'ollama', 'gemini', or 'openai' in your gateway settings."})~"},
        {"port busy", [&] { holder.emplace(port); },
         "⚠️ [WARN] [Services & Bindings] Gateway Port Availability - Port " + std::to_string(port) +
             " is currently in use / busy: Address already in use (os error 98)\n"
             "           └─ Note: Another Tarvenix process or port conflict. If another instance is running, this is "
             "expected.\n",
         R"~({"category":"Services & Bindings","name":"Gateway Port Availability","status":"warn","message":"Port )~" +
             std::to_string(port) +
             R"~( is currently in use / busy: Address already in use (os error 98)","details":"Another Tarvenix process or port conflict. If another instance is running, this is expected."})~"},
        {"git ended by a signal", [&] { tools_.add("git", "kill -TERM $$"); },
         "⚠️ [WARN] [CLI Tools] git - Command exited with status signal: 15\n",
         R"~({"category":"CLI Tools","name":"git","status":"warn","message":"Command exited with status signal: 15","details":null})~"},
    };
    // The order of the steps counts: wipe, repair, port, tools, release, and the fault last, so
    // that nothing done in preparation can undo it.
    for (const auto& c : cases) {
        stdfs::remove_all(temp_.home());
        // The repair builds the complete home that the faults are cut from; an empty one would
        // lack the static files for every case.
        ASSERT_EQ(run_program({"doctor", "--fix"}).exit_code, 0);
        // Comes after the repair, which writes a config with the default port into the wiped home.
        set_port(port);
        // Adding a name again replaces its script, so a tool broken by one case is whole for the
        // next. Each prints its name and 1, as in "git 1".
        for (auto name : {"python", "git", "make", "ollama"}) tools_.add(name, std::string("echo ") + name + " 1");
        // Gives the port back, so that a busy port does not carry over into the case that follows.
        holder.reset();
        c.make();
        auto r = run_program({"doctor"});
        // The newline in front ties the match to the start of a line. Other lines are not
        // compared, since items such as the Ollama service may have their own findings.
        EXPECT_NE(r.out.find("\n" + c.line), std::string::npos) << c.fault << "\n" << r.out;
        // The route, served on another port than the configured one, tests the port too.
        std::string json = route_json(static_cast<std::uint16_t>(port + 1));
        // The item is a complete JSON object, so key order counts, and a missing note must appear
        // as null. For the signal case this is the stricter check, because the text search would
        // not notice a note printed after the line.
        EXPECT_NE(json.find(c.item), std::string::npos) << c.fault << "\n" << json;
    }
}

// The doctor is the way out of a database that start-up cannot set up: with or without the
// repair it runs and says what is wrong, instead of ending with the start-up's error.
TEST_F(DoctorCommand, ADamagedDatabaseGetsADiagnosisInsteadOfAnEnd) {
    // With the port already taken, the availability check cannot bind it. Its warning is not
    // looked at here.
    HeldPort held;
    for (auto name : {"python", "git", "make", "ollama"}) tools_.add(name, std::string("echo ") + name + " 1");
    // The plain path, used for the journal names and for the repair's failure message, which shows
    // it without the quoting that report items use.
    const auto file = temp_.home() / "data/tarvenix.db";
    // These 4096 bytes lack the signature a SQLite file begins with, so SQLite rejects the file as
    // "not a database".
    auto not_a_database = [&] { temp_.write(".tarvenix/data/tarvenix.db", std::string(4096, 'x')); };
    // A database header over a first page of garbage: no repair moves it aside.
    auto damaged_inside = [&] {
        // Starts from the real database the loop's repair has made. The size check comes first
        // because the fill below would otherwise run past the end of the string.
        std::string bytes = temp_.read(".tarvenix/data/tarvenix.db");
        ASSERT_GT(bytes.size(), 4096u);
        // The SQLite header takes bytes 0 to 99 and stays intact, so the file still looks like a
        // database. The 3996 bytes from 100 to 4095 are lost, and with them the start of the
        // schema table.
        std::fill(bytes.begin() + 100, bytes.begin() + 4096, 'x');
        // A write-ahead log left behind could still hold a good copy of the first page, which
        // SQLite would read instead of the damaged one. Removing a file that is not there is no
        // error.
        for (auto journal : {"-wal", "-shm"}) stdfs::remove(file.string() + journal);
        temp_.write(".tarvenix/data/tarvenix.db", bytes);
    };
    // Ends before the reason, so that the inside damage may be reported in whatever words SQLite
    // chooses. The first case adds the exact reason itself.
    const std::string unusable =
        "❌ [ERR]  [Configuration] tarvenix.db - SQLite database cannot be used: " + q("data/tarvenix.db") + ": ";
    const std::string repaired = "🔧 Running system repair...\n✅ System repair completed successfully!";
    // After a failed repair the report must still follow, which is why the last case expects this
    // text and then the unusable line.
    const std::string not_repaired =
        "🔧 Running system repair...\n❌ System repair failed: Failed to create the database tables in " + file.string() +
        "\n";
    struct Case {
        std::string fault;
        std::function<void()> make;
        std::vector<std::string> args;
        std::vector<std::string> lines;  // found in the output, in this order
    };
    // Two kinds of damage, each without and with the repair. A file that is no database is made
    // good by the repair and reported as active; damage behind a valid header stays, and the
    // repair says that it failed.
    for (const auto& c : std::vector<Case>{
             {"no database", not_a_database, {"doctor"}, {unusable + "file is not a database\n"}},
             {"no database",
              not_a_database,
              {"doctor", "--fix"},
              {repaired,
               "✅ [OK]   [Configuration] tarvenix.db - SQLite database active: " + q("data/tarvenix.db") + "\n"}},
             {"damaged inside", damaged_inside, {"doctor"}, {unusable}},
             {"damaged inside", damaged_inside, {"doctor", "--fix"}, {not_repaired, unusable}},
         }) {
        SCOPED_TRACE(c.fault + " " + c.args.back());
        stdfs::remove_all(temp_.home());
        // The damage functions need the data folder and a real database to work on, so this run
        // comes before them.
        ASSERT_EQ(run_program({"doctor", "--fix"}).exit_code, 0);
        set_port(held.port());
        c.make();
        auto r = run_program(c.args);
        // Holds for the failed repair as well: the exit code does not tell whether the repair
        // worked.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Just the start-up error's prefix is ruled out; other text on the error stream is
        // allowed.
        EXPECT_EQ(r.err.find("Error: "), std::string::npos) << r.err;
        // Carries the position from one expected line to the next, so the repair's message must
        // stand before the report's.
        size_t at = 0;
        for (const auto& line : c.lines) {
            at = r.out.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << r.out;
            // A line that was not found leaves no position to search from, and going on would add
            // a misleading failure for the next line.
            if (at == std::string::npos) break;
        }
    }
}

// Checks which arguments trigger the repair and that its message is printed ahead of the report.
TEST_F(DoctorCommand, FixRepairsFirstWhereverItStands) {
    HeldPort held;
    struct Case {
        std::vector<std::string> args;
        bool repairs;
    };
    // The flag counts after an unknown word as well, but it must be in lower case: --FIX is passed
    // over and the plain report is printed.
    for (const auto& c : std::vector<Case>{{{"doctor", "--fix"}, true},
                                           {{"doctor", "now", "--fix"}, true},
                                           {{"doctor", "--FIX"}, false},
                                           {{"doctor"}, false}}) {
        stdfs::remove_all(temp_.home());
        set_port(held.port());  // the one file of the home: the port test binds no port of the machine
        auto r = run_program(c.args);
        EXPECT_EQ(r.exit_code, 0);
        const std::string repaired =
            "🔧 Running system repair...\n✅ System repair completed successfully! Missing directories, configs, "
            "and static UI assets restored.\n\n" +
            kSeparator + "\n";
        // Comparing with the flag tests both directions: without a repair the output must not
        // begin with this text. The separator at its end shows that the report follows after one
        // blank line.
        EXPECT_EQ(r.out.starts_with(repaired), c.repairs) << c.args.back() << "\n" << r.out;
        // Start-up alone does not write the static files, so app.js on disk proves that the repair
        // ran.
        EXPECT_EQ(stdfs::exists(temp_.home() / "static/app.js"), c.repairs) << c.args.back();
    }
}

TEST_F(DoctorCommand, AHealthyHomeIsAllSystemsNominal) {
    // An empty model list is enough for the service to count as online; the check does not ask for
    // the selected model.
    testing::FakeHttpServer ollama;
    ollama.on("GET", "/api/tags", testing::Reply::json(R"~({"models":[]})~"));
    for (auto name : {"python", "git", "make", "ollama"}) tools_.add(name, std::string("echo ") + name + " 1");
    ASSERT_EQ(run_program({"doctor", "--fix"}).exit_code, 0);
    // Must follow the repair, so that the change goes into the config file it wrote. A free port
    // turns the availability item to OK.
    set_port(tarvenix::testing::free_port());
    // The variable points the child at the fake server, so the result does not depend on an Ollama
    // service on the machine.
    auto r = run_program({"doctor"}, {{"TARVENIX_OLLAMA_URL", ollama.base_url()}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("✅ [OK]   [Services & Bindings] Ollama Service - Ollama service online on " +
                         ollama.base_url() + "\n"),
              std::string::npos);
    // The 18 are 4 directories, 3 static files, 5 configuration items, 2 services and 4 tools, the
    // same items as in the fresh home's report.
    EXPECT_TRUE(r.out.ends_with(kSeparator + "\nSummary: 18 OK, 0 Warnings, 0 Errors\n" + kSeparator +
                                "\n✨ All systems nominal! Tarvenix is ready.\n"))
        << r.out;
}

TEST(DoctorReportLines, MarksFollowTheExactStatusAndWarningsAloneSayPassed) {
    // The numbers after the items are the OK, warning and error totals. The first item's status is
    // "OK" in capitals, which is not a known status and therefore gets the error mark.
    diagnostics::DoctorReport report{{{"C", "a", "OK", "m", std::nullopt}, {"C", "b", "warn", "n", "hint"}}, 0, 1, 1};
    std::ostringstream out;
    print_doctor_report(report, out);
    // The first item has no details, so its line is followed directly by the next item; the second
    // one's hint becomes a note line.
    EXPECT_NE(out.str().find("❌ [ERR]  [C] a - m\n⚠️ [WARN] [C] b - n\n           └─ Note: hint\n"),
              std::string::npos);
    EXPECT_TRUE(
        out.str().ends_with("⚠️ Some diagnostics failed. Run 'tarvenix doctor --fix' to repair automatically.\n"));
    // With a warning and no error, the closing line changes from the call for a repair to a pass
    // with warnings.
    report = {{{"C", "b", "warn", "n", std::nullopt}}, 0, 1, 0};
    // Empties the stream, so that the second check cannot match text from the first report.
    out.str("");
    print_doctor_report(report, out);
    EXPECT_TRUE(out.str().ends_with("💡 Diagnostics passed with warnings. Review details above if needed.\n"));
}

}  // namespace
}  // namespace tarvenix::main
