#include "tools/builtin/browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "fakes/fake_http_server.h"
#include "platform/env.h"
#include "support/temp_home.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
using testing::FakeHttpServer;
using testing::Reply;
namespace stdfs = std::filesystem;
namespace env = platform::env;

std::string times(std::string_view piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
}

TEST(BrowserTools, NamesSchemasAndFlags) {
    const Json browser = {{"type", "object"},
                          {"properties", {{"url", {{"type", "string"}, {"description", "URL to scrape."}}}}},
                          {"required", {"url"}}};
    const Json open = {{"type", "object"},
                       {"properties", {{"url", {{"type", "string"}, {"description", "URL to open."}}}}},
                       {"required", {"url"}}};
    BrowserTool b;
    BrowserOpenTool o;
    EXPECT_EQ(b.name(), "browser");
    EXPECT_EQ(b.description(), "Downloads a webpage's raw text content.");
    EXPECT_EQ(o.name(), "browser_open");
    EXPECT_EQ(o.description(), "Opens system browser window navigating to target URL.");
    EXPECT_EQ(b.parameters(), browser);
    EXPECT_EQ(o.parameters(), open);
    // The casts give both pointers one type, without which the braced list could not be deduced.
    for (const Tool* t : {static_cast<const Tool*>(&b), static_cast<const Tool*>(&o)}) {
        EXPECT_FALSE(t->requires_approval()) << t->name();
    }
}

TEST(BrowserTools, UrlMustBeAText) {
    BrowserTool b;
    BrowserOpenTool o;
    // The last input is an address as a bare text: it has no "url" key, so it is refused like the
    // others.
    for (const Json& input : {Json::object(), Json{{"url", 7}}, Json{{"url", nullptr}}, Json("http://x.test/")}) {
        for (const Tool* t : {static_cast<const Tool*>(&b), static_cast<const Tool*>(&o)}) {
            auto answer = t->execute(input);
            ASSERT_FALSE(answer) << t->name() << " " << input.dump();
            EXPECT_EQ(answer.error().message(), "Missing 'url' argument");
        }
    }
}

// A page server whose every answer is the page set for its path.
class BrowserToolTest : public ::testing::Test {
protected:
    std::string url(const std::string& path) const { return server_.base_url() + path; }
    FakeHttpServer server_;
};

TEST_F(BrowserToolTest, AnswersTheCleanedTextOfAnyPage) {
    struct Case {
        std::string path;
        Reply reply;
        std::string want;
    };
    // The status does not matter: 404 and 500 pages give their text just as 200 does. Tags go and
    // the white space between blocks becomes one space, but the entity for "&" stays as written.
    // In ISO-8859-1 the byte E9 is one letter, which is C3 A9 in UTF-8. A page of tags alone is an
    // empty answer and not an error, and 5000 letters are cut to 2000.
    const Case cases[] = {
        {"/title", Reply::text("<html><body><h1>Title</h1>\n  <p>One &amp; two</p></body></html>", 200, "text/html"),
         "Title One &amp; two"},
        {"/missing", Reply::text("<html><h1>404</h1>\n<p>Not here</p></html>", 404, "text/html"), "404 Not here"},
        {"/broken", Reply::text("<p>oops</p>", 500, "text/html"), "oops"},
        // The declared charset decodes the page; without one it is UTF-8, bad bytes replaced.
        {"/latin1", Reply::text("<p>caf\xE9</p>", 200, "text/html; charset=ISO-8859-1"), "caf\xC3\xA9"},
        {"/bad-utf8",
         Reply::text("<p>a\xFF"
                     "b</p>",
                     200, "text/html"),
         "a\xEF\xBF\xBD"
         "b"},
        {"/tags-only", Reply::text("<html><head><meta charset=utf-8></head><body></body></html>", 200, "text/html"),
         ""},
        {"/long", Reply::text("<p>" + times("x", 5000) + "</p>", 200, "text/html"), times("x", 2000)},
    };
    for (const auto& c : cases) server_.on("GET", c.path, c.reply);
    for (const auto& c : cases) {
        auto answer = BrowserTool().execute(Json{{"url", url(c.path)}});
        ASSERT_TRUE(answer) << c.path << ": " << answer.error().message();
        EXPECT_EQ(*answer, c.want) << c.path;
        // Calls run one after another, so the last request is the one for this case. It must be a
        // plain GET without a body or a content type.
        auto sent = server_.last_request();
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.body, "");
        EXPECT_FALSE(sent.header("content-type")) << c.path;
    }
}

TEST_F(BrowserToolTest, ABadAddressFailsWithTheClientsMessage) {
    auto answer = BrowserTool().execute(Json{{"url", "not a url"}});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message().find("error sending request"), std::string::npos) << answer.error().message();
    // The failure comes from the address itself; no request reached the server.
    EXPECT_EQ(server_.request_count(), 0u);
}

// Listens on 127.0.0.1 and never accepts: connections complete in the kernel, requests go
// unread and nothing ever comes back.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname then
        // writes the chosen port back into addr, in network byte order, which is why ntohs is
        // needed before it goes into the URL.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(BrowserToolTest, GivesUpOnAServerThatStaysSilent) {
    // The real limit is checked as a value only; the calls below pass 300 ms so that the test need
    // not wait for it.
    EXPECT_EQ(kBrowserTimeout, std::chrono::seconds(5));
    SilentListener silent;
    // The head arrives, the body never ends: the limit covers the whole exchange.
    Reply stalled = Reply::text("", 200, "text/html");
    stalled.pieces = std::vector<std::string>{"<p>start"};
    stalled.keep_open = true;
    server_.on("GET", "/stalled", stalled);

    // The first target times out waiting for the head, the second waiting for the rest of the
    // body.
    for (const std::string& target : {silent.url(), url("/stalled")}) {
        auto answer = BrowserTool(std::chrono::milliseconds(300)).execute(Json{{"url", target}});
        ASSERT_FALSE(answer) << target;
        EXPECT_NE(answer.error().message().find("timed out"), std::string::npos) << answer.error().message();
    }
}

// A stand-in xdg-open first on PATH: it writes each argument it gets as "[arg]" into args.log
// and exits with the status in its file `status`.
class BrowserOpenToolTest : public testing::TempHomeTest {
protected:
    void SetUp() override {
        saved_path_ = env::get("PATH");
        bin_ = temp_.path() / "bin";
        stdfs::create_directories(bin_);
        env::set("PATH", bin_.string() + ":" + saved_path_.value_or("/usr/bin:/bin"));
    }
    // A PATH that was not set is unset again, since an empty value is not the same as none.
    void TearDown() override {
        if (saved_path_)
            env::set("PATH", *saved_path_);
        else
            env::unset("PATH");
    }
    void install(const std::string& body, int status = 0) {
        std::string script = "#!/bin/sh\nfor a; do printf '[%s]' \"$a\" >> '" + log().string() + "'; done\n" + body +
                             "exit " + std::to_string(status) + "\n";
        temp_.write("bin/xdg-open", script);
        stdfs::permissions(bin_ / "xdg-open", stdfs::perms::owner_all);
    }
    stdfs::path log() const { return temp_.path() / "args.log"; }
    // No log means that xdg-open did not run or got no arguments; both read as an empty text.
    std::string args() const { return stdfs::exists(log()) ? temp_.read("args.log") : ""; }

    std::optional<std::string> saved_path_;
    stdfs::path bin_;
};

TEST_F(BrowserOpenToolTest, HandsTheAddressOverAsExactlyOneArgument) {
    install("");
    const std::string pwned = (temp_.path() / "pwned").string();
    // These addresses hold characters that a shell would act on: separators, command substitution,
    // quotes and redirections. If a shell read one of them, the log would differ or the file pwned
    // would appear.
    const std::string urls[] = {
        "https://example.test/?a=1&b=2",
        "https://example.test/x|touch " + pwned + ";touch " + pwned + "&&touch " + pwned,
        "http://example.test/$(touch " + pwned + ")`touch " + pwned + "`",
        "https://example.test/ spaced \"quoted\" 'single' <in >out ^caret %PATH% \\back",
        "file:///etc/hosts",
    };
    for (const auto& url : urls) {
        stdfs::remove(log());
        // The caller's name travels in the input, but the log shows that it is not passed to
        // xdg-open.
        auto answer = BrowserOpenTool().execute(Json{{"url", url}, {"_agent_context", "Beta"}});
        ASSERT_TRUE(answer) << url << ": " << answer.error().message();
        EXPECT_EQ(*answer, "Opened browser window for URL: " + url);
        EXPECT_EQ(args(), "[" + url + "]");
    }
    EXPECT_FALSE(stdfs::exists(pwned));
}

TEST_F(BrowserOpenToolTest, TellsFailureFromAServiceThatCannotBeAsked) {
    install("", 4);
    auto refused = BrowserOpenTool().execute(Json{{"url", "https://example.test/"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to launch system browser");
    EXPECT_EQ(args(), "[https://example.test/]");

    // Found on PATH but cannot be started: the system's own words.
    temp_.write("bin/xdg-open", "#!/nonexistent/interpreter\n");
    stdfs::permissions(bin_ / "xdg-open", stdfs::perms::owner_all);
    auto broken = BrowserOpenTool().execute(Json{{"url", "https://example.test/"}});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "No such file or directory (os error 2)");

    stdfs::remove(bin_ / "xdg-open");
    // PATH is now only the emptied folder, so an xdg-open installed on the machine cannot be found
    // instead.
    env::set("PATH", bin_.string());
    auto missing = BrowserOpenTool().execute(Json{{"url", "https://example.test/"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Cannot open a browser: xdg-open was not found on PATH");
}

TEST_F(BrowserOpenToolTest, RefusesAnAddressThatOneArgumentCannotCarry) {
    install("");
    // A program argument ends at its first NUL, so xdg-open would see only the first address. The
    // length is given because a string built from the literal alone would stop there too.
    auto answer = BrowserOpenTool().execute(Json{{"url", std::string("https://a.test/\0https://b.test/", 30)}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Cannot open a URL that contains a NUL character");
    // Nothing was logged: the address is refused before xdg-open starts.
    EXPECT_EQ(args(), "");
}

TEST_F(BrowserOpenToolTest, DoesNotWaitForTheBrowserItStarted) {
    // The "browser" keeps xdg-open's output open and runs on until released (or 20 s pass),
    // then notes that it ended.
    const std::string release = (temp_.path() / "release").string();
    const std::string ended = (temp_.path() / "ended").string();
    // The "&" puts the loop in the background, so xdg-open itself exits at once with status 0. The
    // loop inherits its output, so a caller that read that output to its end would be held up
    // until the loop finished.
    install("( i=0; while [ ! -e '" + release + "' ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done; : > '" + ended +
            "' ) &\n");
    auto answer = BrowserOpenTool().execute(Json{{"url", "https://example.test/"}});
    // Must be read before the release file is written, since the loop may end at any moment after
    // that.
    bool browser_ran_on = !stdfs::exists(ended);
    // Comes before the ASSERT, which leaves the test on failure and would keep the loop running
    // until its own limit.
    temp_.write("release", "");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(browser_ran_on) << "the call waited for the browser to end";
    // Gives the loop up to 10 s (200 times 50 ms) to end, so that it is not still using the
    // temporary folder when the test returns.
    for (int i = 0; i < 200 && !stdfs::exists(ended); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace tarvenix::tools
