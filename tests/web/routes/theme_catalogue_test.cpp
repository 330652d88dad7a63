/*
 * Tests list_themes directly, without a router, on a themes folder in a temporary home. The
 * function seeds the folder with the built-in themes when it is missing or empty, then reads the
 * .json files and returns those that parse. The tests prepare the folder through put or the
 * filesystem, call list_themes and compare both the answer and what is on disk afterwards. Whether
 * seeding happens depends on the folder having any entry at all, not on its holding a usable
 * theme.
 */
#include "web/routes/theme_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "support/temp_home.h"

namespace tarvenix::web {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// dir and put name the same folder, once as a full path and once relative to the temporary root.
class ThemeCatalogue : public tarvenix::testing::TempHomeTest {
protected:
    stdfs::path dir() const { return temp_.home() / "themes"; }
    void put(const std::string& name, std::string_view text) const { temp_.write(".tarvenix/themes/" + name, text); }
    // The listed themes, as compact texts in sorted order: the listing order is the platform's.
    static std::multiset<std::string> listed(const Response& r) {
        EXPECT_EQ(r.status, 200);
        auto body = Json::parse(r.body);
        // A multiset keeps duplicates, so a theme listed twice would not go unnoticed.
        std::multiset<std::string> out;
        // dump writes without spaces and with sorted keys, so the expected texts must be in that
        // form whatever the file's layout was.
        for (const auto& theme : body.at("themes")) out.insert(theme.dump());
        return out;
    }
};

// The seeded file byte for byte: two-space indent, sorted colour keys, no newline at the end. The
// x delimiter is needed because the name ends in )" and would close a plain raw string.
constexpr std::string_view kCyberpunkFile = R"x({
  "id": "cyberpunk",
  "name": "Cyberpunk (Default)",
  "isDark": true,
  "colors": {
    "accent": "#bc13fe",
    "background": "#050508",
    "border": "rgba(0, 243, 255, 0.15)",
    "borderAccent": "rgba(188, 19, 254, 0.25)",
    "error": "#ef4444",
    "link": "#00f3ff",
    "primary": "#00f3ff",
    "success": "#10b981",
    "surface": "#0d0d16",
    "tertiary": "#151525",
    "text": "#ffffff",
    "textMuted": "#8b5cf6",
    "textSecondary": "#00f3ff",
    "warning": "#f59e0b"
  }
})x";

TEST_F(ThemeCatalogue, AMissingFolderIsSeededWithTheTenBuiltIns) {
    auto r = list_themes();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");

    std::vector<std::string> files;
    // The order of directory_iterator is unspecified, hence the sort before comparing.
    for (const auto& e : stdfs::directory_iterator(dir())) files.push_back(e.path().filename().string());
    std::ranges::sort(files);
    EXPECT_EQ(files,
              (std::vector<std::string>{"cyberpunk.json", "dark_modern.json", "glassmorphism.json", "material.json",
                                        "minimalist.json", "neumorphism.json", "prime_dark.json", "prime_light.json",
                                        "tailwindcss_dark.json", "tailwindcss_light.json"}));
    EXPECT_EQ(temp_.read(".tarvenix/themes/cyberpunk.json"), kCyberpunkFile);

    auto themes = Json::parse(r.body).at("themes");
    ASSERT_EQ(themes.size(), 10u);
    std::set<std::string> ids;
    for (const auto& t : themes) {
        ids.insert(t.at("id").get<std::string>());
        EXPECT_EQ(t.at("colors").size(), 14u) << t.dump();
    }
    // Together with the size of ten, this ties the answer to BUILTIN_THEMES and not just to the
    // file names.
    for (const auto& builtin : BUILTIN_THEMES) EXPECT_TRUE(ids.contains(std::string(builtin.id))) << builtin.id;
    // Written back from the parsed value: keys ascending.
    EXPECT_NE(r.body.find(R"({"colors":{"accent":"#bc13fe","background":"#050508",)"), std::string::npos);
    // The file has id first and colors last, while the answer has colors first, so the file's text
    // is not passed through as it stands.
    EXPECT_NE(r.body.find(R"x(},"id":"cyberpunk","isDark":true,"name":"Cyberpunk (Default)"})x"), std::string::npos);
}

TEST_F(ThemeCatalogue, AFolderWithAnyEntryIsListedAsItIs) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // name, text; a name ending in "/" is a folder
        std::multiset<std::string> want;
    };
    // Each case has at least one entry, so no built-in may appear. In the extension case "UP.JSON"
    // and "noext" are passed over, and "[1, 2]" is listed as "[1,2]" although it is no theme
    // object. A file that fails to parse drops out alone; its neighbours are still listed.
    for (const auto& c : std::initializer_list<Case>{
             {"one text file that is not JSON: no seeding", {{"notes.txt", "hello"}}, {}},
             {"only a folder: no seeding", {{"sub/", ""}}, {}},
             {"a broken theme is skipped",
              {{"a.json", R"({"id":"a","name":"A"})"}, {"b.json", "{broken"}},
              {R"({"id":"a","name":"A"})"}},
             {"upper-case extension ignored, any JSON value kept",
              {{"UP.JSON", R"({"id":"up"})"}, {"arr.json", "[1, 2]"}, {"noext", "{}"}},
              {"[1,2]"}},
             {"trailing text after the value is not a theme", {{"t.json", "{} x"}, {"n.json", " 7 \n"}}, {"7"}},
             {"text that is not UTF-8 is skipped",
              {{"bad.json", "\"\xff\""}, {"ok.json", "\"\xc3\xa9\""}},
              {"\"\xc3\xa9\""}},
         }) {
        SCOPED_TRACE(c.what);
        // Starts every case from an empty folder, so files of the case before cannot count as
        // entries.
        stdfs::remove_all(dir());
        stdfs::create_directories(dir());
        for (const auto& [name, text] : c.files) {
            // Both branches of ?: must have the same type; put returns void, so the bool from
            // create_directories is cast to void.
            name.ends_with('/') ? (void)stdfs::create_directories(dir() / name) : put(name, text);
        }
        EXPECT_EQ(listed(list_themes()), c.want);
        EXPECT_FALSE(stdfs::exists(dir() / "cyberpunk.json"));
    }
}

// Seeding looks at the folder as a whole: with nine files left it is not empty, so the removed
// theme stays away. Deleting all of them would bring the ten back.
TEST_F(ThemeCatalogue, AnEmptyFolderIsSeededAgainButARemovedBuiltInIsNot) {
    stdfs::create_directories(dir());
    EXPECT_EQ(listed(list_themes()).size(), 10u);
    stdfs::remove(dir() / "material.json");
    EXPECT_EQ(listed(list_themes()).size(), 9u);
}

TEST_F(ThemeCatalogue, AFolderThatCannotBeMadeAnswersTheError) {
    // A plain file under the folder's name makes creating the directory fail.
    temp_.write(".tarvenix/themes", "a file where the folder should be");
    auto r = list_themes();
    EXPECT_EQ(r.status, 200);
    auto body = Json::parse(r.body);
    ASSERT_TRUE(body.contains("error")) << r.body;
    EXPECT_TRUE(body["error"].get<std::string>().starts_with("Failed to create themes dir: ")) << r.body;
    // The error stands alone, with no "themes" key beside it, so a client can tell this answer
    // from an empty list.
    EXPECT_EQ(body.size(), 1u);
}

}  // namespace
}  // namespace tarvenix::web
