/*
 * Drives the doctor routes end to end against a temporary home and compares the JSON they answer.
 * Each call builds a router over the fixture's state and hands it one request, so a test can
 * replace that state between calls. Two configurations take part: the one in the state, which
 * stands for the running server, and the one in the file on disk, which the report checks. The fix
 * route comes first in the tests, because it creates the folders, UI files, database and
 * configuration that a healthy report describes.
 */
#include "web/routes/doctor_routes.h"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/doctor_kit.h"
#include "support/temp_home.h"
#include "web/embedded.h"
#include "web/web_kit.h"

namespace tarvenix::web {
namespace {

namespace stdfs = std::filesystem;
using diagnostics::quoted_path;
using testing::make_request;

class DoctorRoutes : public tarvenix::testing::TempHomeTest {
protected:
    // The base class owns temp_, so it is constructed before this initialiser uses its path.
    tarvenix::testing::StandInTools tools_{temp_.path() / "bin"};
    AppState state_ = testing::make_test_state();

    // Builds the router anew from state_ for each request, so a state assigned in the middle of a
    // test counts from the next call on. The text/plain header means that these routes have to
    // answer without a JSON content type.
    Response call(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) {
        Router router(state_, route_table(), StaticFiles(temp_.path() / "static"));
        Request request = make_request(std::move(method), path, {{"Content-Type", "text/plain"}}, std::move(body));
        return router.handle(request);
    }
};

TEST_F(DoctorRoutes, ReportIsTheWholeReportWithThisServersPortAsBound) {
    // The script is named python3 while the report's item is called python. What a script echoes
    // is what the report shows after "Installed: ". Tools not added here, make and ollama, have to
    // come out as not found.
    tools_.add("python3", "echo Python 3.11.2");
    tools_.add("git", "echo git version 2.39.2");
    ASSERT_TRUE(call("POST", "/api/doctor/fix").status == 200);
    // Gives a path under the home as it stands inside a JSON string. The empty name is handled
    // apart because joining an empty path adds a separator: "/h" / "" is "/h/", which would not
    // match the report.
    auto q = [&](std::string_view rel) {
        std::string s = quoted_path(rel.empty() ? temp_.home() : temp_.home() / rel);
        std::string escaped;  // as a JSON text
        // Only quotes and backslashes get a backslash in front, so a"b becomes a\"b. Control
        // characters are not handled, so the temporary path must hold none.
        for (char c : s) escaped += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        return escaped;
    };
    const std::string not_found = "Not found in PATH. Install and add to environment PATH if needed.";
    // The tilde delimiter is needed because names such as "(~/.tarvenix)" put a parenthesis right
    // before a quote, which would end a plain raw string. Doubled braces are literal ones for fmt.
    // The eleven single pairs take nine paths and then the not-found text twice, in the order of
    // the arguments. The totals cover 18 items: 15 ok, 2 warnings for make and ollama, and 1 error
    // for the Ollama service.
    const std::string want = fmt::format(
        R"~({{"items":[)~"
        R"~({{"category":"System Directories","name":"Base directory (~/.tarvenix)","status":"ok","message":"Directory exists: {}","details":null}},)~"
        R"~({{"category":"System Directories","name":"Data directory (~/.tarvenix/data)","status":"ok","message":"Directory exists: {}","details":null}},)~"
        R"~({{"category":"System Directories","name":"Persona directory (~/.tarvenix/persona)","status":"ok","message":"Directory exists: {}","details":null}},)~"
        R"~({{"category":"System Directories","name":"Static assets directory (~/.tarvenix/static)","status":"ok","message":"Directory exists: {}","details":null}},)~"
        R"~({{"category":"Static UI Files","name":"index.html","status":"ok","message":"File exists: {}","details":null}},)~"
        R"~({{"category":"Static UI Files","name":"app.js","status":"ok","message":"File exists: {}","details":null}},)~"
        R"~({{"category":"Static UI Files","name":"style.css","status":"ok","message":"File exists: {}","details":null}},)~"
        R"~({{"category":"Configuration","name":"tarvenix.db","status":"ok","message":"SQLite database active: {}","details":null}},)~"
        R"~({{"category":"Configuration","name":"config.toml","status":"ok","message":"config.toml exists: {}","details":null}},)~"
        R"~({{"category":"Configuration","name":"LLM Provider","status":"ok","message":"Provider 'ollama' is valid","details":null}},)~"
        R"~({{"category":"Configuration","name":"LLM Model","status":"ok","message":"Selected model: gemma4","details":null}},)~"
        R"~({{"category":"Configuration","name":"Gateway Port","status":"ok","message":"Configured gateway port: 1627","details":null}},)~"
        R"~({{"category":"Services & Bindings","name":"Gateway Port Availability","status":"ok","message":"Port 1627 is active (bound by this running web server)","details":null}},)~"
        R"~({{"category":"Services & Bindings","name":"Ollama Service","status":"error","message":"Ollama service is offline, but set as the active LLM provider","details":"Ollama application is not running. Launch the Ollama client or start the ollama service locally."}},)~"
        R"~({{"category":"CLI Tools","name":"python","status":"ok","message":"Installed: Python 3.11.2","details":null}},)~"
        R"~({{"category":"CLI Tools","name":"git","status":"ok","message":"Installed: git version 2.39.2","details":null}},)~"
        R"~({{"category":"CLI Tools","name":"make","status":"warn","message":"{}","details":null}},)~"
        R"~({{"category":"CLI Tools","name":"ollama","status":"warn","message":"{}","details":null}}],)~"
        R"~("ok_count":15,"warn_count":2,"error_count":1}})~",
        q(""), q("data"), q("persona"), q("static"), q("static/index.html"), q("static/app.js"), q("static/style.css"),
        q("data/tarvenix.db"), q("config.toml"), not_found, not_found);
    Response r = call("GET", "/api/doctor");
    EXPECT_EQ(r.status, 200);
    // Comparing the whole body fixes the order of the items and of their keys as well as the
    // values.
    EXPECT_EQ(r.body, want);
}

TEST_F(DoctorRoutes, AnotherRunningPortLeavesTheConfiguredOneToTheBindTest) {
    // The configuration file names a port this test holds; this server runs on another one.
    tarvenix::testing::HeldPort held;
    // Both ports are held at the same time, so they differ. With equal numbers the configured port
    // would count as the server's own and the bind test would not be reached.
    tarvenix::testing::HeldPort other;
    ASSERT_NE(held.port(), 0);
    ASSERT_NE(other.port(), 0);
    auto running = config::Config::default_config();
    running.gateway_port = other.port();
    // Only the state changes here; the file still has to be given its own port below.
    state_ = testing::make_test_state(running);
    // The text is compared because a failed repair answers 200 too. The repair runs before the
    // load, so the file saved next differs from the repaired one only in its port.
    ASSERT_EQ(call("POST", "/api/doctor/fix").body, R"~({"status":"success"})~");
    auto configured = config::load_config();
    configured.gateway_port = held.port();
    ASSERT_TRUE(config::save_config(configured));
    std::string body = call("GET", "/api/doctor").body;
    // Only this one item matters, so the body is searched rather than compared whole. Status and
    // message stand next to each other in the searched text, which ties the warning to this port.
    // Error 98 is EADDRINUSE on Linux.
    EXPECT_NE(
        body.find(fmt::format(
            R"~("status":"warn","message":"Port {} is currently in use / busy: Address already in use (os error 98)")~",
            held.port())),
        std::string::npos)
        << body;
}

TEST_F(DoctorRoutes, FixRepairsIgnoringAnyBodyAndReportsAFailedStep) {
    // A body that is no JSON would fail if the route parsed it, so success shows that it is left
    // unread.
    auto fixed = call("POST", "/api/doctor/fix", "{ not json at all");
    EXPECT_EQ(fixed.status, 200);
    EXPECT_EQ(fixed.body, R"~({"status":"success"})~");
    EXPECT_EQ(temp_.read(".tarvenix/static/index.html"), *embedded_file("index.html"));
    EXPECT_TRUE(stdfs::exists(temp_.home() / "data/tarvenix.db"));

    // The folder has to go first, since a file cannot be written under a name that a folder holds.
    // With the file in its place, creating the folder fails with EEXIST, which is 17.
    stdfs::remove_all(temp_.home() / "persona");
    temp_.write(".tarvenix/persona", "a file where the persona folder goes");
    auto failed = call("POST", "/api/doctor/fix");
    // A failed step keeps status 200, so a client has to read the status text to learn of it.
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body, R"~({"status":"Failed to perform system repair: File exists (os error 17)"})~");
}

}  // namespace
}  // namespace tarvenix::web
