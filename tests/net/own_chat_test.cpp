#include "net/own_chat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.h"

namespace tarvenix::net {
namespace {

using testing::FakeHttpServer;
using testing::Reply;

TEST(OwnChat, PostsAgentAndMessageWithBasicCredentialsAndAnswersTheStatus) {
    FakeHttpServer server;
    server.on("POST", "/api/chat", Reply::json(R"({"status":"Message sent to agent"})"));
    OwnWebPort own;
    own.set(static_cast<std::uint16_t>(server.port()));

    auto status = post_own_chat({.server = &own, .agent = "Beta", .message = "Do \"it\"", .password = "s3cret"});
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, 200);
    auto request = server.last_request();
    EXPECT_EQ(request.header("content-type"), "application/json");
    // "tarvenix:s3cret"
    EXPECT_EQ(request.header("authorization"), "Basic dGFydmVuaXg6czNjcmV0");
    // The process's own credential goes with every post: made once, unguessable.
    EXPECT_EQ(request.header("x-tarvenix-own-request"), own_request_credential());
    EXPECT_EQ(own_request_credential().size(), 64u);
    EXPECT_EQ(nlohmann::json::parse(request.body), (nlohmann::json{{"agent", "Beta"}, {"message", "Do \"it\""}}));

    server.on("POST", "/api/chat", Reply::json("{}", 401));
    status = post_own_chat({.server = &own, .agent = "Beta", .message = "x", .password = ""});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 401);
    EXPECT_FALSE(server.last_request().header("authorization"));
    EXPECT_EQ(server.last_request().header("x-tarvenix-own-request"), own_request_credential());
}

TEST(OwnChat, FailsClearlyWithoutAServerOfThisProcess) {
    OwnWebPort not_listening;
    for (const OwnWebPort* server : std::initializer_list<const OwnWebPort*>{nullptr, &not_listening}) {
        auto status = post_own_chat({.server = server, .agent = "Alpha", .message = "hi"});
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message, "The web server is not running in this process");
    }
}

TEST(OwnChat, TimesOutOnASilentServer) {
    FakeHttpServer server;
    auto slow = Reply::json("{}");
    slow.delay = std::chrono::milliseconds(1000);
    server.on("POST", "/api/chat", slow);
    OwnWebPort own;
    own.set(static_cast<std::uint16_t>(server.port()));
    auto status =
        post_own_chat({.server = &own, .agent = "Alpha", .message = "hi", .timeout = std::chrono::milliseconds(200)});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, HttpError::Kind::Timeout);
}

}  // namespace
}  // namespace tarvenix::net
