#include "web/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "net/own_chat.h"
#include "support/temp_home.h"
#include "support/ws_client.h"
#include "web/embedded.h"

namespace tarvenix::web {
namespace {

using namespace std::chrono_literals;
using events::Event;
using tarvenix::testing::RawConnection;
using tarvenix::testing::WsClient;

constexpr std::chrono::milliseconds kAnswerWait = 10s;

TEST(WebServerAddress, FromTheConfig) {
    struct Case {
        std::optional<bool> bind_any;
        std::optional<std::uint16_t> port;
        std::string_view host;
        std::uint16_t want_port;
    };
    for (auto [bind_any, port, host, want_port] : std::initializer_list<Case>{
             {std::nullopt, std::nullopt, "0.0.0.0", 1627},
             {true, 8080, "0.0.0.0", 8080},
             {false, std::nullopt, "127.0.0.1", 1627},
         }) {
        auto c = config::Config::default_config();
        c.gateway_bind_any = bind_any;
        c.gateway_port = port;
        ListenAddress a = listen_address(c);
        EXPECT_EQ(a.host, host);
        EXPECT_EQ(a.port, want_port);
    }
}

// run_web_server on a thread of its own, on 127.0.0.1 and a free port, in a fresh home.
class WebServerTest : public tarvenix::testing::TempHomeTest {
protected:
    static constexpr size_t kChannelRoom = 16;

    std::filesystem::path static_dir() const { return temp_.home() / "static"; }

    // The line it printed once listening, or the error when it returned at once.
    std::string start(std::uint16_t port = 0, std::optional<std::string> password = std::nullopt) {
        auto c = config::Config::default_config();
        c.gateway_bind_any = false;
        c.gateway_port = port;
        c.web_password = std::move(password);
        auto [inbox, unused] = bounded_channel<agent::AgentMessage>(agent::kInboxCapacity);
        auto bound = listening_.get_future();
        std::promise<Status> result;
        finished_ = result.get_future();
        ::testing::internal::CaptureStdout();
        thread_ = std::thread([this, inbox = std::move(inbox), c, result = std::move(result)]() mutable {
            WebServerOptions options;
            options.on_listening = [this](std::uint16_t p) { listening_.set_value(p); };
            options.stop = stop_.get_token();
            options.services.own_web_port = &own_web_;
            result.set_value(run_web_server(static_dir(), std::move(inbox), tx_, config::make_shared_config(c), nullptr,
                                            nullptr, std::move(options)));
        });
        for (int i = 0; i < 400; ++i) {
            if (bound.wait_for(0s) == std::future_status::ready) break;
            if (finished_.wait_for(0s) == std::future_status::ready) break;
            std::this_thread::sleep_for(25ms);
        }
        std::string printed = ::testing::internal::GetCapturedStdout();
        if (bound.wait_for(0s) == std::future_status::ready) port_ = bound.get();
        return printed;
    }

    void TearDown() override {
        stop_.request_stop();
        if (thread_.joinable()) thread_.join();
    }

    bool wait_receivers(size_t n) {
        for (int i = 0; i < 400 && tx_.receiver_count() != n; ++i) std::this_thread::sleep_for(25ms);
        return tx_.receiver_count() == n;
    }

    BroadcastSender<Event> tx_{kChannelRoom};
    std::stop_source stop_;
    net::OwnWebPort own_web_;  // the process's, which the program's own chat posts read
    std::promise<std::uint16_t> listening_;
    std::thread thread_;
    std::future<Status> finished_;
    std::uint16_t port_ = 0;
};

std::string numbered(int i, size_t size = 0) {
    std::string chunk = std::to_string(i) + ":";
    chunk.resize(std::max(chunk.size(), size), '.');
    return chunk;
}
int number_of(const std::string& frame);

// The number of the next event a client receives; the continuation frames of a large one
// are passed over.
std::optional<int> next_number(WsClient& client) {
    for (;;) {
        auto frame = client.read_frame(kAnswerWait);
        if (!frame) return std::nullopt;
        if (frame->opcode != 0) return number_of(frame->payload);
    }
}
int number_of(const std::string& frame) {
    auto start = frame.find("\"chunk\":\"") + 9;
    return std::stoi(frame.substr(start, frame.find(':', start) - start));
}

// The program's own chat posts reach the port the server actually listens on, and find no
// server once it stopped.
TEST_F(WebServerTest, TellsTheProcessWhereItListensForAsLongAsItDoes) {
    EXPECT_EQ(own_web_.get(), 0);
    std::string printed = start();
    ASSERT_NE(port_, 0) << printed;
    EXPECT_EQ(own_web_.get(), port_);
    stop_.request_stop();
    thread_.join();
    EXPECT_EQ(own_web_.get(), 0);
}

TEST_F(WebServerTest, WritesTheInterfaceFilesAndServesThem) {
    temp_.write(".tarvenix/static/app.js", "edited by hand");
    std::string printed = start();
    ASSERT_NE(port_, 0) << printed;
    EXPECT_EQ(printed, "Web interface listening on http://127.0.0.1:" + std::to_string(port_) + "\n");
    // The page files, and beside them the views and libraries in folders of their own.
    for (std::string_view name : {"index.html", "app.js", "appearance.js", "style.css"}) {
        ASSERT_TRUE(embedded_file(name)) << name;
    }
    for (const EmbeddedFile& file : EMBEDDED_UI_FILES) {
        auto path = static_dir() / std::string(file.name);
        EXPECT_EQ(std::filesystem::file_size(path), file.size) << file.name;
        EXPECT_EQ(temp_.read(std::filesystem::path(".tarvenix/static") / std::string(file.name)), file.bytes())
            << file.name;
    }
    RawConnection conn(port_);
    conn.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
    auto answer = conn.read_response(kAnswerWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("Content-Type"), "text/html");
    EXPECT_EQ(answer->body, *embedded_file("index.html"));
}

// A start after the first leaves the files that hold the carried bytes as they are (same
// time stamp: nothing was written); any other file is written again.
TEST_F(WebServerTest, OnlyFilesThatDifferFromTheCarriedOnesAreWrittenAgain) {
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    struct Case {
        std::string_view name;
        std::string text;
        bool rewritten;
    };
    auto css = *embedded_file("style.css");
    std::vector<Case> cases = {
        {"app.js", std::string(*embedded_file("app.js")), false},
        {"style.css", std::string(css.size(), 'x'), true},  // edited, same size
        {"index.html", std::string(*embedded_file("index.html")) + " ", true},
    };
    for (const auto& c : cases) {
        temp_.write(".tarvenix/static/" + std::string(c.name), c.text);
        std::filesystem::last_write_time(static_dir() / std::string(c.name), old);
    }
    start();
    ASSERT_NE(port_, 0);
    for (const auto& c : cases) {
        auto path = static_dir() / std::string(c.name);
        EXPECT_EQ(std::filesystem::last_write_time(path) != old, c.rewritten) << c.name;
        EXPECT_EQ(temp_.read(std::filesystem::path(".tarvenix/static") / std::string(c.name)), *embedded_file(c.name))
            << c.name;
    }
}

// With a password set, other machines may reach the server; 127.0.0.2 stands for one of them.
// A request the front layers answer themselves has not passed the gate: when they refuse it,
// its connection ends with the answer; and one address may keep only so many connections
// that have passed nothing.
TEST_F(WebServerTest, WhatTheGateRefusesEndsItsConnectionAndUnadmittedOnesAreBoundedPerPeer) {
    ASSERT_NE(start(0, "pw"), "");
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string right = "Authorization: Basic OnB3\r\n";  // ":pw"
    const std::string passing = "GET /no/such/page HTTP/1.1\r\n" + host + right + "\r\n";
    const std::string preflight = "OPTIONS /api/agents HTTP/1.1\r\n" + host + "\r\n";
    auto from = [&](const std::string& source) { return std::make_unique<RawConnection>(port_, "127.0.0.1", source); };
    struct Case {
        std::string_view name;
        std::string request;
        int status;
        bool kept;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"no credentials", "GET / HTTP/1.1\r\n" + host + "\r\n", 401, false},
             {"a wrong password", "GET / HTTP/1.1\r\n" + host + "Authorization: Basic OnF4\r\n\r\n", 401, false},
             {"another origin", "GET / HTTP/1.1\r\n" + host + right + "Origin: http://example.com\r\n\r\n", 403, false},
             {"the right password", passing, 404, true},
             {"a preflight", preflight, 200, true},
         }) {
        SCOPED_TRACE(c.name);
        auto conn = from("127.0.0.2");
        conn->send(c.request);
        auto answer = conn->read_response(kAnswerWait);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        if (c.kept) {
            conn->send(passing);
            auto next = conn->read_response(kAnswerWait);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->status, 404);
        } else {
            EXPECT_TRUE(conn->closed_within(kAnswerWait));
        }
    }

    // Connections kept alive on preflights alone hold their peer's places ...
    std::vector<std::unique_ptr<RawConnection>> unadmitted;
    auto hold = [&](const std::string& source) {
        unadmitted.push_back(from(source));
        unadmitted.back()->send(preflight);
        return unadmitted.back()->read_response(kAnswerWait).has_value();
    };
    std::size_t held = 0;
    while (held < 64 && hold("127.0.0.2")) ++held;
    EXPECT_LT(held, 64u);
    EXPECT_GT(held, 0u);
    // ... until one passes the gate, which gives its place back.
    unadmitted.front()->send(passing);
    ASSERT_TRUE(unadmitted.front()->read_response(kAnswerWait));
    EXPECT_TRUE(hold("127.0.0.2"));
    EXPECT_FALSE(hold("127.0.0.2"));
    // Another machine has places of its own, and the machine itself is not bounded.
    EXPECT_TRUE(hold("127.0.0.3"));
    for (int i = 0; i < 80; ++i) ASSERT_TRUE(hold("127.0.0.1")) << i;
}

TEST_F(WebServerTest, ABusyPortIsReturnedWithoutTheListeningLine) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string printed = start(ntohs(addr.sin_port));
    ASSERT_EQ(finished_.wait_for(kAnswerWait), std::future_status::ready);
    Status result = finished_.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("in use"), std::string::npos) << result.error().message();
    EXPECT_EQ(printed, "");
    ::close(fd);
}

TEST_F(WebServerTest, TenClientsReceiveEveryEventInOrder) {
    ASSERT_NE(start(), "");
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<WsClient>(port_, "/api/events/ws"));
        auto handshake = clients.back()->read_handshake(kAnswerWait);
        ASSERT_TRUE(handshake);
        ASSERT_EQ(handshake->status, 101);
    }
    ASSERT_TRUE(wait_receivers(10));
    // Fewer at once than the channel holds, so nobody may fall behind.
    for (int i = 0; i < 150; ++i) {
        tx_.send(Event(Event::TaskProgress{"Alpha", numbered(i)}));
        if (i % kChannelRoom == kChannelRoom - 1) {
            for (auto& c : clients) {
                for (int j = i + 1 - static_cast<int>(kChannelRoom); j <= i; ++j) {
                    auto frame = c->read_frame(kAnswerWait);
                    ASSERT_TRUE(frame) << j;
                    ASSERT_EQ(frame->opcode, 1);
                    ASSERT_EQ(number_of(frame->payload), j);
                }
            }
        }
    }
    for (auto& c : clients) {
        for (int j = 144; j < 150; ++j) {
            auto frame = c->read_frame(kAnswerWait);
            ASSERT_TRUE(frame) << j;
            EXPECT_EQ(frame->payload, R"({"TaskProgress":{"agent":"Alpha","chunk":")" + numbered(j) + R"("}})");
        }
    }
}

TEST_F(WebServerTest, AClientThatStopsReadingSkipsAheadWhileOthersLoseNothing) {
    ASSERT_NE(start(), "");
    auto connect = [&] {
        auto c = std::make_unique<WsClient>(port_, "/api/events/ws");
        auto handshake = c->read_handshake(kAnswerWait);
        EXPECT_TRUE(handshake && handshake->status == 101);
        return c;
    };
    auto slow = connect();
    std::vector<std::unique_ptr<WsClient>> readers;
    readers.push_back(connect());
    readers.push_back(connect());
    ASSERT_TRUE(wait_receivers(3));
    // Far more than the socket buffers hold, so the slow client's writes stall.
    constexpr int kEvents = 200;
    constexpr size_t kSize = 64 * 1024;
    for (int i = 0; i < kEvents; ++i) {
        tx_.send(Event(Event::TaskProgress{"Alpha", numbered(i, kSize)}));
        for (auto& r : readers) ASSERT_EQ(next_number(*r), i);
    }
    std::vector<int> got;
    while (got.empty() || got.back() != kEvents - 1) {
        auto number = next_number(*slow);
        ASSERT_TRUE(number) << "after " << (got.empty() ? -1 : got.back());
        got.push_back(*number);
        ASSERT_LE(got.size(), static_cast<size_t>(kEvents));
    }
    // In order from the first, never backwards; each time the client fell behind it skipped to
    // the oldest event the channel still held (a busy machine can make it fall behind more
    // than once), and the stalled end resumes with at least the last kChannelRoom events.
    EXPECT_EQ(got.front(), 0);
    for (size_t k = 1; k < got.size(); ++k) ASSERT_GT(got[k], got[k - 1]) << "at " << k;
    ASSERT_LT(got.size(), static_cast<size_t>(kEvents)) << "no event was skipped";
    ASSERT_GE(got.size(), kChannelRoom);
    EXPECT_EQ(got[got.size() - kChannelRoom], kEvents - static_cast<int>(kChannelRoom));
}

std::size_t thread_count() {
    std::error_code ec;
    auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
    return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// An open event stream waits without a thread: the process's threads do not grow with the
// sockets, each socket still gets every event, and the sockets closed are let go.
TEST_F(WebServerTest, IdleStreamsHoldNoThreadEach) {
    ASSERT_NE(start(), "");
    const std::size_t before = thread_count();
    constexpr std::size_t kSockets = 200;
    std::vector<std::unique_ptr<WsClient>> clients;
    for (std::size_t i = 0; i < kSockets; ++i) {
        clients.push_back(std::make_unique<WsClient>(port_, "/api/events/ws"));
        auto handshake = clients.back()->read_handshake(kAnswerWait);
        ASSERT_TRUE(handshake && handshake->status == 101) << i;
    }
    ASSERT_TRUE(wait_receivers(kSockets));
    // A few pool threads may have come for the handshakes; one each would be 200.
    EXPECT_LT(thread_count(), before + 32);

    auto everyone_gets = [&](int n) {
        tx_.send(Event(Event::TaskProgress{"Alpha", numbered(n)}));
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto frame = clients[i]->read_frame(kAnswerWait);
            ASSERT_TRUE(frame) << i;
            ASSERT_EQ(number_of(frame->payload), n) << i;
        }
    };
    everyone_gets(0);
    // A quarter leave with a close frame, a quarter by dropping the connection.
    for (std::size_t i = 0; i < kSockets / 4; ++i) {
        clients[i]->send_close(1000);
        ASSERT_TRUE(clients[i]->read_frame(kAnswerWait)) << i;  // the server's close
    }
    clients.erase(clients.begin(), clients.begin() + kSockets / 2);
    EXPECT_TRUE(wait_receivers(kSockets / 2));
    everyone_gets(1);
    clients.clear();
    EXPECT_TRUE(wait_receivers(0));
}

TEST_F(WebServerTest, AClientsCloseFrameEndsItsTask) {
    ASSERT_NE(start(), "");
    WsClient stays(port_, "/api/events/ws");
    ASSERT_TRUE(stays.read_handshake(kAnswerWait));
    WsClient leaves(port_, "/api/events/ws");
    ASSERT_TRUE(leaves.read_handshake(kAnswerWait));
    ASSERT_TRUE(wait_receivers(2));
    leaves.send_close(1000);
    // With no event to send, the task still notices.
    EXPECT_TRUE(wait_receivers(1));
    tx_.send(Event(Event::TaskEnd{"Alpha", "still here"}));
    auto frame = stays.read_frame(kAnswerWait);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, R"({"TaskEnd":{"agent":"Alpha","result":"still here"}})");
}

}  // namespace
}  // namespace tarvenix::web
