/*
 * Builds a small interface folder in a temporary home and checks which response comes back for
 * each request: status, body and selected headers. Requests are made by hand and handled
 * in-process, so no socket is opened. One table goes through the whole handler that web_app
 * returns, while the later tests call StaticFiles directly to look at revalidation, rewritten
 * files and a missing index. The tests share the fixture's files and one fixed modification time
 * on app.js, from which the expected Last-Modified and 304 answers follow.
 */
#include "web/static_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_home.h"
#include "web/web_server.h"
#include "web_kit.h"

namespace tarvenix::web {
namespace {

using testing::make_request;

constexpr std::string_view kIndex = "<html>index</html>";
// The range cases count on these offsets: 0-6 is "console", 8-10 is "log" and 11-14 is "(1);". A
// change of text or length means new bodies and new Content-Range values there.
constexpr std::string_view kScript = "console.log(1);";  // 15 bytes
constexpr std::string_view kSubIndex = "<html>sub</html>";
// 2021-01-02 03:04:05 UTC, a Saturday.
constexpr std::time_t kModified = 1609556645;
// Must name the same second as kModified, since the tests send it as If-Modified-Since and expect
// it back as Last-Modified.
constexpr std::string_view kModifiedText = "Sat, 02 Jan 2021 03:04:05 GMT";

// Sets access and modification time alike, to a whole second because HTTP dates carry no fraction.
// A failed ASSERT returns from this helper only, so the calling test is marked as failed but runs
// on.
void set_mtime(const std::filesystem::path& p) {
    struct timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(ContentTypes, ByExtensionWithoutRegardToCase) {
    struct Case {
        std::string_view file, type;
    };
    // A.PNG covers the case rule; the last two show that an unknown extension and a missing one
    // share the same fallback type.
    for (auto [file, type] : std::initializer_list<Case>{{"a.html", "text/html"},
                                                         {"a.js", "application/javascript"},
                                                         {"a.css", "text/css"},
                                                         {"A.PNG", "image/png"},
                                                         {"f.woff2", "font/woff2"},
                                                         {"d.json", "application/json"},
                                                         {"i.svg", "image/svg+xml"},
                                                         {"x.unknownext", "application/octet-stream"},
                                                         {"noext", "application/octet-stream"}}) {
        EXPECT_EQ(content_type_for(file), type) << file;
    }
}

// The interface folder as the server sees it, next to a file outside it.
class StaticFilesTest : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override {
        temp_.write("static/index.html", kIndex);
        temp_.write("static/app.js", kScript);
        temp_.write("static/style.css", "body{}");
        temp_.write("static/logo.png", "PNG");
        temp_.write("static/blob.xyz", "xyz");
        temp_.write("static/sub/index.html", kSubIndex);
        // A folder without an index page: /empty/ must answer 404 rather than a listing.
        std::filesystem::create_directories(static_dir() / "empty");
        temp_.write("secret.txt", "outside");
        // Two ways out by link: escape.txt is itself a link to the outside file, while up is a
        // linked folder, so in /up/secret.txt the last part is an ordinary file and only the path
        // before it leaves the folder.
        std::filesystem::create_symlink(temp_.path() / "secret.txt", static_dir() / "escape.txt");
        std::filesystem::create_symlink(temp_.path(), static_dir() / "up");
        // A relative link resolves from its own folder, so this one stays inside and must still be
        // served. It shows that links are not refused as such.
        std::filesystem::create_symlink("style.css", static_dir() / "alias.css");
        // Comes after the write of app.js, which would otherwise set the time to now.
        set_mtime(static_dir() / "app.js");
    }
    std::filesystem::path static_dir() const { return temp_.path() / "static"; }
};

TEST_F(StaticFilesTest, ServesTheFolderAndNothingOutsideIt) {
    Handler app = web_app(testing::make_test_state(), static_dir());
    const std::string index(kIndex), script(kScript);
    struct Case {
        std::string_view method, target;
        std::vector<Header> headers;
        int status;
        std::string body;
        std::vector<Header> want;  // headers the answer must carry
    };
    // With 15 bytes the last offset is 14: "bytes=-3" starts at 15 - 3 = 12, "bytes=8-99" is cut
    // to 8-14, and "bytes=15-" starts past the end, hence 416. A request for two ranges gets the
    // whole file with 200. HEAD expects the script as well, because the Response at this level
    // still holds the body.
    const std::vector<Case> cases = {
        // Types and modification time.
        {"GET",
         "/app.js",
         {},
         200,
         script,
         {{"Content-Type", "application/javascript"}, {"Last-Modified", std::string(kModifiedText)}}},
        {"HEAD", "/app.js", {}, 200, script, {{"Content-Type", "application/javascript"}}},
        {"GET", "/style.css", {}, 200, "body{}", {{"Content-Type", "text/css"}}},
        {"GET", "/index.html", {}, 200, index, {{"Content-Type", "text/html"}}},
        {"GET", "/logo.png", {}, 200, "PNG", {{"Content-Type", "image/png"}}},
        {"GET", "/blob.xyz", {}, 200, "xyz", {{"Content-Type", "application/octet-stream"}}},
        {"GET",
         "/app.js",
         {{"If-Modified-Since", std::string(kModifiedText)}},
         304,
         "",
         {{"Last-Modified", std::string(kModifiedText)}}},
        {"GET", "/app.js", {{"If-Modified-Since", "Fri, 01 Jan 2021 00:00:00 GMT"}}, 200, script, {}},
        // One byte range.
        {"GET", "/app.js", {{"Range", "bytes=0-6"}}, 206, "console", {{"Content-Range", "bytes 0-6/15"}}},
        {"GET", "/app.js", {{"Range", "bytes=11-"}}, 206, "(1);", {{"Content-Range", "bytes 11-14/15"}}},
        {"GET", "/app.js", {{"Range", "bytes=-3"}}, 206, "1);", {{"Content-Range", "bytes 12-14/15"}}},
        {"GET", "/app.js", {{"Range", "bytes=8-99"}}, 206, "log(1);", {{"Content-Range", "bytes 8-14/15"}}},
        {"GET", "/app.js", {{"Range", "bytes=15-"}}, 416, "", {{"Content-Range", "bytes */15"}}},
        {"GET", "/app.js", {{"Range", "bytes=0-1,4-5"}}, 200, script, {}},
        // Folders.
        {"GET", "/", {}, 200, index, {{"Content-Type", "text/html"}}},
        {"GET", "/sub/", {}, 200, std::string(kSubIndex), {}},
        {"GET", "/sub", {}, 307, "", {{"Location", "/sub/"}}},
        {"GET", "/sub?x=1", {}, 307, "", {{"Location", "/sub/?x=1"}}},
        {"GET", "/empty/", {}, 404, index, {{"Content-Type", "text/html"}}},
        // Not found: the index page with 404, under /api/ too.
        {"GET", "/no/such/page", {}, 404, index, {{"Content-Type", "text/html"}}},
        {"GET", "/api/no-such-route", {}, 404, index, {}},
        {"GET", "/api/agents/", {}, 404, index, {}},
        {"GET", "/app.js/", {}, 404, index, {}},
        // Never out of the folder.
        {"GET", "/../secret.txt", {}, 404, index, {}},
        {"GET", "/%2e%2e/secret.txt", {}, 404, index, {}},
        {"GET", "/sub/%2E%2E/%2e%2e/secret.txt", {}, 404, index, {}},
        {"GET", "/..%2fsecret.txt", {}, 404, index, {}},
        {"GET", "/escape.txt", {}, 404, index, {}},
        {"GET", "/up/secret.txt", {}, 404, index, {}},
        {"GET", "/alias.css", {}, 200, "body{}", {{"Content-Type", "text/css"}}},
        // Only GET and HEAD.
        {"POST", "/index.html", {}, 405, "", {{"Allow", "GET,HEAD"}}},
        {"DELETE", "/no/such/page", {}, 405, "", {{"Allow", "GET,HEAD"}}},
    };
    for (const Case& c : cases) {
        // make_request splits the target at the first '?' and decodes nothing, so the handler gets
        // "%2e%2e" and ".." as written, and "/sub?x=1" as path "/sub" with query "x=1", which the
        // redirect has to put back.
        Request req = make_request(std::string(c.method), c.target, c.headers);
        Response out = app(req);
        std::string label = std::string(c.method) + " " + std::string(c.target);
        // No case sends more than one header, so the first is enough to tell apart the many cases
        // for /app.js.
        if (!c.headers.empty()) label += " " + c.headers[0].name + ": " + c.headers[0].value;
        EXPECT_EQ(out.status, c.status) << label;
        EXPECT_EQ(out.bytes(), c.body) << label;
        for (const Header& h : c.want) EXPECT_EQ(out.header(h.name), h.value) << label << " " << h.name;
    }
}

// Every start rewrites the files: a browser must ask before it uses a copy it keeps, which
// the modification time then answers cheaply with 304.
TEST_F(StaticFilesTest, EveryAnswerWithAFileAsksTheBrowserToRevalidate) {
    StaticFiles files(static_dir());
    struct Case {
        std::string_view target;
        std::vector<Header> headers;
        int status;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"/app.js", {}, 200},
             {"/", {}, 200},
             {"/app.js", {{"If-Modified-Since", std::string(kModifiedText)}}, 304},
             {"/app.js", {{"Range", "bytes=0-6"}}, 206},
             {"/no/such/page", {}, 404},
         }) {
        Response out = files.serve(make_request("GET", c.target, c.headers));
        EXPECT_EQ(out.status, c.status) << c.target;
        EXPECT_EQ(out.header("Cache-Control"), "no-cache") << c.target << " " << c.status;
    }
}

// A file is kept in memory once settled (here at once), yet a rewrite is served as it now is,
// whether in place with the same size or as a new file, and 304 still answers from its time.
TEST_F(StaticFilesTest, AKeptFileIsServedFreshOnceRewritten) {
    // The zero makes a file count as settled at once, so the second get below can already come
    // from memory without a wait.
    StaticFiles files(static_dir(), std::chrono::nanoseconds(0));
    auto get = [&](std::vector<Header> headers = {}) { return files.serve(make_request("GET", "/app.js", headers)); };
    EXPECT_EQ(get().bytes(), kScript);
    EXPECT_EQ(get().bytes(), kScript);  // now from memory
    {
        // Opening with both in and out keeps the existing contents and the same file; out alone
        // would first cut it to zero bytes. The block closes the stream, so the new bytes are
        // written before the next request.
        std::ofstream same(static_dir() / "app.js", std::ios::binary | std::ios::in | std::ios::out);
        same << "console.log(2);";  // in place, same length
    }
    EXPECT_EQ(get().bytes(), "console.log(2);");
    temp_.write("static/next.js", "console.log('next');");
    // The rename puts a different file, now 20 bytes long, under the name that was already served.
    std::filesystem::rename(static_dir() / "next.js", static_dir() / "app.js");
    EXPECT_EQ(get().bytes(), "console.log('next');");
    // The new file carries the time it was written, so it is set back to the known one for the 304
    // check.
    set_mtime(static_dir() / "app.js");
    Response unchanged = get({{"If-Modified-Since", std::string(kModifiedText)}});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.header("Cache-Control"), "no-cache");
    EXPECT_EQ(get({{"Range", "bytes=0-6"}}).bytes(), "console");
}

TEST_F(StaticFilesTest, WithoutAnIndexTheNotFoundAnswerIsEmpty) {
    // Both targets below would otherwise be answered with the index page: "/" as the folder's own
    // page with 200, the missing script as the 404 body.
    std::filesystem::remove(static_dir() / "index.html");
    StaticFiles files(static_dir());
    for (std::string_view target : {"/", "/missing.js"}) {
        Response out = files.serve(make_request("GET", target));
        EXPECT_EQ(out.status, 404) << target;
        EXPECT_EQ(out.bytes(), "") << target;
    }
}

}  // namespace
}  // namespace tarvenix::web
