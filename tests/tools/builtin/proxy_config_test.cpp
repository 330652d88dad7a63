/*
 * Checks that the proxy tool changes two places together: the HTTP_PROXY and HTTPS_PROXY values
 * kept by platform::env, and the proxies held by net. The fixture gives both places the same known
 * addresses, and env() and process() read them back as pairs in the same order, http first.
 * Further tests cover a value that is refused halfway and what a child process sees.
 */
#include "tools/builtin/proxy_config.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "net/proxy.h"
#include "platform/env.h"
#include "platform/process.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;

// Both variables and the process proxies start from known values and are restored.
class ProxyConfigToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old values are read before set_both overwrites them. An optional keeps an unset
        // variable apart from an empty one, so TearDown can unset it again.
        saved_http_ = platform::env::get("HTTP_PROXY");
        saved_https_ = platform::env::get("HTTPS_PROXY");
        set_both("http://old-http:1", "http://old-https:2");
    }
    void TearDown() override {
        for (auto [name, value] : {std::pair{"HTTP_PROXY", saved_http_}, std::pair{"HTTPS_PROXY", saved_https_}}) {
            if (value)
                platform::env::set(name, *value);
            else
                platform::env::unset(name);
        }
        net::set_process_http_proxy("");
        net::set_process_https_proxy("");
    }
    static void set_both(const std::string& http, const std::string& https) {
        platform::env::set("HTTP_PROXY", http);
        platform::env::set("HTTPS_PROXY", https);
        net::set_process_http_proxy(http);
        net::set_process_https_proxy(https);
    }
    // The "<unset>" marker makes a removed variable differ from one set to an empty string, which
    // the cases below expect as "".
    static std::pair<std::string, std::string> env() {
        return {platform::env::get("HTTP_PROXY").value_or("<unset>"),
                platform::env::get("HTTPS_PROXY").value_or("<unset>")};
    }
    static std::pair<std::string, std::string> process() {
        auto p = net::process_proxy();
        return {p.http, p.https};
    }

    std::optional<std::string> saved_http_, saved_https_;
};

TEST_F(ProxyConfigToolTest, SetsTheGivenVariablesAndTheProcessProxies) {
    struct Case {
        Json input;
        std::pair<std::string, std::string> want;
    };
    const Case cases[] = {
        {Json{{"https_proxy", "http://proxy:3128"}}, {"http://old-http:1", "http://proxy:3128"}},
        {Json{{"http_proxy", "http://a:1"}, {"https_proxy", ""}}, {"http://a:1", ""}},
        {Json{{"http_proxy", 8080}, {"https_proxy", nullptr}}, {"http://old-http:1", "http://old-https:2"}},
        {Json::object(), {"http://old-http:1", "http://old-https:2"}},
        {Json("http_proxy"), {"http://old-http:1", "http://old-https:2"}},
    };
    ProxyConfigTool tool;
    for (const auto& c : cases) {
        set_both("http://old-http:1", "http://old-https:2");
        auto result = tool.execute(c.input);
        ASSERT_TRUE(result) << c.input.dump();
        EXPECT_EQ(*result, "Proxy environments updated successfully.");
        EXPECT_EQ(env(), c.want) << c.input.dump();
        EXPECT_EQ(process(), c.want) << c.input.dump();
    }
}

TEST_F(ProxyConfigToolTest, RefusesANulAndKeepsWhatWasAlreadySet) {
    ProxyConfigTool tool;
    auto result = tool.execute(Json{{"http_proxy", "http://a:1"}, {"https_proxy", std::string("http://b\0:2", 11)}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Cannot set HTTPS_PROXY: the value contains a NUL character");
    const std::pair<std::string, std::string> want{"http://a:1", "http://old-https:2"};
    EXPECT_EQ(env(), want);
    EXPECT_EQ(process(), env());
}

// The tool runs while other threads read the process environment without a lock, so the
// value lives only in the program's own environment, which children still inherit.
TEST_F(ProxyConfigToolTest, ReachesChildrenWithoutWritingTheProcessEnvironment) {
    // Reads the real process environment through getenv, not the values platform::env keeps. The
    // text is copied, so a later change can't alter the earlier reading.
    auto read_process = [](const char* name) {
        const char* v = ::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    auto http_before = read_process("HTTP_PROXY"), https_before = read_process("HTTPS_PROXY");
    auto result = ProxyConfigTool().execute(Json{{"http_proxy", "http://127.0.0.1:3128"}, {"https_proxy", ""}});
    ASSERT_TRUE(result) << result.error().message();

    // In the shell, ${HTTPS_PROXY-<unset>} prints the fallback for an unset variable but nothing
    // for an empty one. The output ending in "|" therefore shows that the child got HTTPS_PROXY as
    // set and empty.
    auto child = platform::run_shell("printf '%s|%s' \"$HTTP_PROXY\" \"${HTTPS_PROXY-<unset>}\"");
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(child->out, "http://127.0.0.1:3128|");
    EXPECT_EQ(read_process("HTTP_PROXY"), http_before);
    EXPECT_EQ(read_process("HTTPS_PROXY"), https_before);
}

// The schema has no "required" list, which matches the cases above where either argument may be
// left out.
TEST(ProxyConfigTool, Schema) {
    EXPECT_EQ(ProxyConfigTool().parameters().dump(),
              R"({"properties":{"http_proxy":{"type":"string"},"https_proxy":{"type":"string"}},"type":"object"})");
}

}  // namespace
}  // namespace tarvenix::tools
