/*
 * Checks how a release record is read, how version numbers are ordered and how the record is
 * fetched. Bodies are first parsed on their own, then served by a fake HTTP server, and both ways
 * must report an unreadable body with the same prefix. The ordering tests need no server: they
 * compare versions with each other and with the running one, 0.1.0.
 */
#include "update/update_check.h"

#include <gtest/gtest.h>

#include <string>

#include "update/update_kit.h"

namespace tarvenix::update {
namespace {

using tarvenix::testing::FakeHttpServer;
using tarvenix::testing::Reply;

// A record may be an object with its keys in any order and extra keys such as size ignored, or an
// array read by position. A missing, null or repeated key, a short array and text after the
// closing brace are all refused.
TEST(UpdateInfoReading, AcceptsTheObjectOrAnArrayOfThreeTexts) {
    const UpdateInfo want{"0.2.0", "https://u.example/t", "notes"};
    struct Case {
        std::string body;
        std::optional<std::string> error;  // none: reads as `want`
    };
    for (const auto& [body, error] : std::vector<Case>{
             {R"({"changelog":"notes","version":"0.2.0","download_url":"https://u.example/t"})", std::nullopt},
             {R"( {"version":"0.2.0","download_url":"https://u.example/t","changelog":"notes","size":12} )",
              std::nullopt},
             {R"(["0.2.0","https://u.example/t","notes"])", std::nullopt},
             {R"({"version":"0.2.0","download_url":"https://u.example/t"})", "missing field `changelog`"},
             {R"({"version":"0.2.0","download_url":"https://u.example/t","changelog":null})", "changelog"},
             {R"({"version":"0.2.0","version":"0.3.0","download_url":"u","changelog":""})", "version"},
             {R"(["0.2.0","https://u.example/t"])", "struct UpdateInfo with 3 elements"},
             {R"("0.2.0")", "struct UpdateInfo"},
             {R"({"version":"0.2.0","download_url":"u","changelog":""} x)", "trailing characters"},
             {"<html>Not Found</html>", "line 1 column 1"},
         }) {
        auto info = parse_update_info(body);
        if (!error) {
            ASSERT_TRUE(info) << body << ": " << info.error().message();
            EXPECT_EQ(*info, want) << body;
            continue;
        }
        ASSERT_FALSE(info) << body;
        EXPECT_TRUE(info.error().message().starts_with("error decoding response body: ")) << info.error().message();
        // Only a fragment of the reason is compared, so the words around it may change, while the
        // field or position it names may not.
        EXPECT_NE(info.error().message().find(*error), std::string::npos) << info.error().message();
    }
}

// One order for every path: the numbers first, then a pre-release before its release and
// after every lower version.
TEST(VersionOrder, EachVersionIsNewerThanEveryOneBeforeIt) {
    // Neighbours pin one rule each: alpha.1 before alpha.beta puts a number below a word, beta.2
    // before beta.11 and 0.2.0 before 0.10.0 compare numbers by value and not as text, and 1.0.1-0
    // stands above 1.0.0 because the numbers count before the pre-release.
    const std::vector<std::string> ascending = {"0.0.9",      "0.1.0-alpha",  "0.1.0-alpha.1", "0.1.0-alpha.beta",
                                                "0.1.0-beta", "0.1.0-beta.2", "0.1.0-beta.11", "0.1.0-rc.1",
                                                "0.1.0",      "0.1.1",        "0.2.0",         "0.10.0",
                                                "1.0.0-beta", "1.0.0",        "1.0.1-0",       "10.0.0"};
    // Sixteen versions give 120 pairs, each asked in both directions, so a new entry must go in at
    // its sorted place. The first check keeps the order strict: no version is newer than itself.
    for (size_t i = 0; i < ascending.size(); ++i) {
        EXPECT_FALSE(is_newer(ascending[i], ascending[i])) << ascending[i];
        for (size_t j = i + 1; j < ascending.size(); ++j) {
            EXPECT_TRUE(is_newer(ascending[j], ascending[i])) << ascending[j] << " > " << ascending[i];
            EXPECT_FALSE(is_newer(ascending[i], ascending[j])) << ascending[i] << " < " << ascending[j];
        }
    }
}

TEST(VersionOrder, OnlyANewerVersionThanTheOwnIsAnUpdate) {
    for (auto [version, update] : std::vector<std::pair<std::string, bool>>{{"0.1.0", false},
                                                                            {"0.0.9", false},
                                                                            {"0.1", false},
                                                                            {"0.1.0-beta", false},
                                                                            {"0.1.0.0", false},
                                                                            {"0.1.0 ", false},
                                                                            {"v0.2.0", false},
                                                                            {"0.2.0\n", false},
                                                                            {"0.2.0-", false},
                                                                            {"0.2.0-beta..1", false},
                                                                            {"abc", false},
                                                                            {"0.1.1", true},
                                                                            {"0.2", true},
                                                                            {"0.2.0", true},
                                                                            {"1.0.0-beta", true},
                                                                            {"0.1.0.1", true}}) {
        EXPECT_EQ(is_update(UpdateInfo{version, "", ""}), update) << '"' << version << '"';
    }
}

// An unset address falls back to the default, but an empty one counts as set and stays empty. A
// trailing slash is kept too, which is why a fetch can end up with two slashes.
TEST(UpdateBaseUrl, TheSettingWinsEvenWhenEmpty) {
    auto c = config::Config::default_config();
    EXPECT_EQ(update_base_url(c), DEFAULT_UPDATE_SERVER_URL);
    c.update_server_url = "";
    EXPECT_EQ(update_base_url(c), "");
    c.update_server_url = "https://updates.example/";
    EXPECT_EQ(update_base_url(c), "https://updates.example/");
}

TEST(FetchUpdateInfo, ReadsTheBodyWhateverTheStatus) {
    FakeHttpServer server;
    std::string body = testing::info_json("0.2.0", "https://u.example/t");
    // The first answer is a valid record under status 404 and is accepted; the second is HTML
    // under status 500 and fails as a decoding error. The body alone decides.
    server.on_sequence("GET", "/api/update_check.php",
                       {Reply::json(body, 404), Reply::text("<html>down</html>", 500, "text/html")});
    auto got = fetch_update_info(server.base_url());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->version, "0.2.0");
    auto broken = fetch_update_info(server.base_url());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("error decoding response body: ")) << broken.error().message();
}

// Refused with its reason on every path, rather than taken for a version some path compares.
TEST(FetchUpdateInfo, AnEmptyVersionIsRefused) {
    FakeHttpServer server;
    server.on("GET", "/api/update_check.php", Reply::json(testing::info_json("", "https://u.example/t")));
    auto got = fetch_update_info(server.base_url());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Refusing update: the update server offers an empty version");
}

TEST(FetchUpdateInfo, AppendsThePathToTheBaseUnchanged) {
    FakeHttpServer server;
    // Any path is answered, so a wrongly built address shows in the recorded targets and not as a
    // failed fetch.
    server.otherwise([](const auto&) { return Reply::json(testing::info_json("0.2.0", "u")); });
    ASSERT_TRUE(fetch_update_info(server.base_url() + "/"));
    ASSERT_TRUE(fetch_update_info(server.base_url() + "/mirror"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "//api/update_check.php");
    EXPECT_EQ(requests[1].target, "/mirror/api/update_check.php");
    EXPECT_FALSE(requests[0].header("authorization"));
}

TEST(FetchUpdateInfo, AnUnusableAddressFailsWithoutARequest) {
    // With an empty base the whole address is just the path, which names no host, and the error
    // quotes it that way.
    auto got = fetch_update_info("");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("error sending request for url (/api/update_check.php)"))
        << got.error().message();
}

}  // namespace
}  // namespace tarvenix::update
