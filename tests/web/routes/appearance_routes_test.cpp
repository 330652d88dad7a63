/*
 * Exercises the appearance document and the theme routes through in-process requests against a
 * temporary home and database. The appearance document lives in the database and is compared as it
 * is read back, while saved themes are JSON files in the themes folder and are compared on disk.
 * The tests cover how documents are normalised, how built-in and saved themes share one listing,
 * which ids may become file names, and what is answered when the table is gone. Several refusals
 * come with status 200 and an "error" member, so the body has to be checked and not just the
 * status.
 */
#include "web/routes/appearance_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/agent_name.h"
#include "db/database.h"
#include "support/temp_home.h"
#include "web/web_kit.h"

namespace tarvenix::web {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// Each test gets its own state_ object, and SetUp prepares the database that holds the appearance
// document. The themes folder is not created here.
class AppearanceRoutes : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(db::init_database()); }

    Response call(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) {
        return testing::call_route(state_, temp_.path() / "static", std::move(method), path, std::move(body));
    }

    stdfs::path themes() const { return temp_.home() / "themes"; }
    // Gathers the ids into a set, so the order of the listing and repeated ids go unchecked. A
    // theme without an id becomes "?", which then makes the comparison with the expected set fail.
    std::set<std::string> listed_ids() {
        auto r = call("GET", "/api/themes");
        EXPECT_EQ(r.status, 200);
        auto body = Json::parse(r.body);
        std::set<std::string> ids;
        for (const auto& t : body.at("themes")) ids.insert(t.value("id", std::string("?")));
        return ids;
    }

    AppState state_ = testing::make_test_state();
};

TEST_F(AppearanceRoutes, TheDocumentIsStoredCompactWithSortedKeys) {
    // Before anything is saved the route answers with an empty object and not with an error.
    auto before = call("GET", "/api/appearance");
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.body, "{}");
    EXPECT_EQ(before.header("Content-Type"), "application/json");

    struct Case {
        std::string sent, read_back;
    };
    for (const auto& [sent, read_back] : std::initializer_list<Case>{
             {R"({"b": 1, "a": {"d": 2, "c": 3}})", R"({"a":{"c":3,"d":2},"b":1})"},
             {R"("dark")", R"("dark")"},
             {"[1, true, null]", "[1,true,null]"},
             {R"({"font": "Å \u00e9"})", R"({"font":"Å é"})"},
         }) {
        SCOPED_TRACE(sent);
        auto saved = call("POST", "/api/appearance", sent);
        EXPECT_EQ(saved.status, 200);
        EXPECT_EQ(saved.body, R"({"status":"Appearance settings saved successfully"})");
        auto got = call("GET", "/api/appearance");
        EXPECT_EQ(got.body, read_back);
        EXPECT_EQ(got.header("Content-Type"), "application/json");
    }
}

TEST_F(AppearanceRoutes, BuiltInsAreListedThenSavedThemesJoinThem) {
    std::set<std::string> builtins = {"cyberpunk",   "minimalist",  "material",          "glassmorphism",
                                      "neumorphism", "dark_modern", "tailwindcss_light", "tailwindcss_dark",
                                      "prime_light", "prime_dark"};
    // This runs before any theme is saved, so the built-ins are not read from files a user has
    // stored.
    EXPECT_EQ(listed_ids(), builtins);

    auto saved = call("POST", "/api/themes",
                      R"({"name": "Ocean", "id": "ocean", "colors": {"text": "#fff", "accent": "#0af"}})");
    EXPECT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, R"({"status":"ok"})");
    // Unlike the appearance document, a theme file is indented by two blanks. Its keys are sorted
    // too, and there is no line break at the end.
    EXPECT_EQ(temp_.read(".tarvenix/themes/ocean.json"),
              "{\n  \"colors\": {\n    \"accent\": \"#0af\",\n    \"text\": \"#fff\"\n  },\n  \"id\": \"ocean\",\n"
              "  \"name\": \"Ocean\"\n}");
    auto with_ocean = builtins;
    with_ocean.insert("ocean");
    EXPECT_EQ(listed_ids(), with_ocean);

    // No usable id: the theme is kept as "unknown".
    for (auto body : {R"({"name": "no id"})", R"({"id": 7})", R"([1, 2])", R"("plain")"}) {
        SCOPED_TRACE(body);
        // The cases share one file name, so the file is removed first; otherwise the content of an
        // earlier case could hide a missing write.
        stdfs::remove(themes() / "unknown.json");
        EXPECT_EQ(call("POST", "/api/themes", body).body, R"({"status":"ok"})");
        // The document is stored as sent: the fallback only names the file, and no "id" is added
        // to the content.
        EXPECT_EQ(Json::parse(temp_.read(".tarvenix/themes/unknown.json")), Json::parse(body));
    }

    // A built-in may be replaced, never deleted.
    EXPECT_EQ(call("POST", "/api/themes", R"({"id": "cyberpunk", "name": "Mine"})").body, R"({"status":"ok"})");
    // The refusal holds although a saved file now exists under that id, and the check below shows
    // that the file stays.
    auto refused = call("DELETE", "/api/themes/cyberpunk");
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, R"({"error":"Cannot delete built-in themes. They are read-only."})");
    EXPECT_EQ(Json::parse(temp_.read(".tarvenix/themes/cyberpunk.json"))["name"], "Mine");

    EXPECT_EQ(call("DELETE", "/api/themes/ocean").body, R"({"status":"ok"})");
    EXPECT_FALSE(stdfs::exists(themes() / "ocean.json"));
    // Deleting a theme that is gone reports the system's error text, still with status 200. The
    // raw string uses the delimiter x because the text contains a closing bracket followed by a
    // quote, which would end a plain one.
    auto again = call("DELETE", "/api/themes/ocean");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, R"x({"error":"Failed to delete theme: No such file or directory (os error 2)"})x");
}

// Theme ids name files: nothing but 1 to 64 ASCII letters, digits, "-" and "_" gets near the folder.
TEST_F(AppearanceRoutes, ThemeIdsOutsideTheNarrowFormAreRefused) {
    // Seen from the themes folder, "../data/scheduler" and "../scheduler" would resolve to exactly
    // these two files. Their contents are compared after each refusal.
    temp_.write(".tarvenix/data/scheduler.json", "{\"jobs\":[]}");
    temp_.write(".tarvenix/scheduler.json", "{\"jobs\":[]}");
    // The folder has to exist, since is_empty throws for a missing path.
    stdfs::create_directories(themes());
    const std::string invalid(config::kAgentNameInvalid), empty(config::kAgentNameEmpty);
    struct Case {
        std::string id;
        std::string want;  // empty: accepted
    };
    // Lengths 65 and 64 mark both sides of the limit. Blanks alone count as empty, but " padded "
    // is refused and not trimmed, unlike an agent's name in the create route.
    for (const auto& [id, want] : std::initializer_list<Case>{
             {"../scheduler", invalid},
             {"../data/scheduler", invalid},
             {"a/b", invalid},
             {"", empty},
             {"   ", empty},
             {std::string(65, 'a'), "Theme id is longer than 64 characters"},
             {" padded ", invalid},
             {"caf\xc3\xa9", invalid},
             {"a.b", invalid},
             {"..", invalid},
             {std::string(64, 'a'), ""},
             {"Az09-_", ""},
         }) {
        SCOPED_TRACE("id \"" + id + "\"");
        auto saved = call("POST", "/api/themes", Json{{"id", id}}.dump());
        auto encoded = std::string();
        // Every byte is encoded, so "a/b" becomes %61%2F%62 and stays a single path segment. The
        // loop variable is unsigned so that bytes above 0x7F format as two digits, such as C3, and
        // not as negative numbers.
        for (unsigned char c : id) encoded += fmt::format("%{:02X}", c);
        if (want.empty()) {
            EXPECT_EQ(saved.body, R"({"status":"ok"})");
            // An accepted theme is deleted again at once, which also shows that both routes apply
            // the same rule and leaves the folder empty for the next case.
            EXPECT_EQ(call("DELETE", "/api/themes/" + encoded).body, R"({"status":"ok"})");
            continue;
        }
        EXPECT_EQ(saved.status, 400);
        EXPECT_EQ(saved.body, Json({{"error", want}}).dump());
        // An empty id would leave no path segment to delete by, so only the save is tried.
        if (!id.empty()) {
            auto removed = call("DELETE", "/api/themes/" + encoded);
            EXPECT_EQ(removed.status, 400);
            EXPECT_EQ(removed.body, Json({{"error", want}}).dump());
        }
        // The check runs after both requests, so a file created by either of them would show up
        // here.
        EXPECT_TRUE(stdfs::is_empty(themes()));
        EXPECT_EQ(temp_.read(".tarvenix/data/scheduler.json"), "{\"jobs\":[]}");
        EXPECT_EQ(temp_.read(".tarvenix/scheduler.json"), "{\"jobs\":[]}");
    }
}

TEST_F(AppearanceRoutes, DatabaseFailuresAreReportedWith500) {
    auto db = db::open_database();
    ASSERT_TRUE(db);
    // The table is dropped through a separate handle after SetUp has created it, which makes both
    // the read and the write of the document fail.
    ASSERT_TRUE(db->execute("DROP TABLE appearance_settings"));
    auto got = call("GET", "/api/appearance");
    EXPECT_EQ(got.status, 500);
    // Only the start is compared, because the rest of the message is the database's own text.
    EXPECT_TRUE(got.body.starts_with(R"({"status":"Failed to retrieve appearance settings: )")) << got.body;
    auto saved = call("POST", "/api/appearance", "{}");
    EXPECT_EQ(saved.status, 500);
    EXPECT_TRUE(saved.body.starts_with(R"({"status":"Failed to save appearance settings: )")) << saved.body;
}

}  // namespace
}  // namespace tarvenix::web
