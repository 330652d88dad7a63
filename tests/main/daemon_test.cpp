#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "config/persona.h"
#include "db/database.h"
#include "fakes/fake_llm_server.h"
#include "memory/episode_log.h"
#include "platform/env.h"
#include "support/daemon_process.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace tarvenix::main {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::FakeLlmServer;
using testing::RawConnection;
using testing::TempHome;
using testing::WsClient;
using Json = nlohmann::json;

// The daemon on 127.0.0.1 at `port` (0: any free one), its model the fake.
void configure_daemon(const TempHome& home, const FakeLlmServer& llm, int port = 0, std::string_view extra = "") {
    home.write(".tarvenix/config.toml",
               "llm_provider = \"ollama\"\nllm_api_key = \"\"\nllm_model = \"test-model\"\nllm_base_url = \"" +
                   llm.chat_base() +
                   "\"\nstreaming = true\nsearch_provider = \"duckduckgo\"\nsearch_api_key = \"\"\n"
                   "require_approval = true\ngateway_bind_any = false\ngateway_port = " +
                   std::to_string(port) + "\n" + std::string(extra));
}

testing::RawResponse request(std::uint16_t port, std::string_view method, std::string_view path,
                             std::string_view json_body = {}) {
    RawConnection c(port);
    std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!json_body.empty() || method == "POST") {
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json_body.size()) + "\r\n";
    }
    text += "Connection: close\r\n\r\n" + std::string(json_body);
    c.send(text);
    auto answer = c.read_response(10s);
    if (!answer) throw std::runtime_error("no answer to " + std::string(path));
    return *answer;
}

// An event-stream client whose frames are read as {"Variant": {...}}.
class Events {
public:
    explicit Events(std::uint16_t port) : ws_(port, "/api/events/ws") {
        auto handshake = ws_.read_handshake(10s);
        if (!handshake || handshake->status != 101) throw std::runtime_error("no event stream");
        // The stream subscribes after the handshake: a turn seen to its end shows it has.
        for (int attempt = 0; attempt < 5; ++attempt) {
            request(port, "POST", "/api/chat", R"({"message":"warm up","agent":"Warmup"})");
            if (next("TaskEnd", nullptr, 3s)) return;
        }
        throw std::runtime_error("the event stream never subscribed");
    }
    // The next event named `variant`; the ones before it go to `skipped`.
    std::optional<Json> next(std::string_view variant, std::vector<std::string>* skipped = nullptr,
                             std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto frame = ws_.read_frame(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!frame) return std::nullopt;
            if (frame->opcode != 1) continue;
            auto event = Json::parse(frame->payload);
            std::string name = event.begin().key();
            if (name == variant) return event.begin().value();
            if (skipped) skipped->push_back(name);
        }
        return std::nullopt;
    }

private:
    WsClient ws_;
};

TEST(Daemon, StartsWithNoWordAndWithServerServesTheInterfaceAndStopsOnASignal) {
    for (auto [args, signal] :
         {std::pair{std::vector<std::string>{}, SIGINT}, std::pair{std::vector<std::string>{"server"}, SIGTERM}}) {
        TempHome home;
        FakeLlmServer llm;
        configure_daemon(home, llm);
        DaemonProcess daemon(args);
        auto port = daemon.wait_for_port();
        ASSERT_TRUE(port) << daemon.out() << daemon.err();
        ASSERT_TRUE(daemon.wait_for_out("Tarvenix Agent & Web UI running. Press Ctrl+C to exit.\n"));
        EXPECT_TRUE(daemon.out().starts_with("Initializing Tarvenix...\n")) << daemon.out();
        auto page = request(*port, "GET", "/");
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("<html"), std::string::npos);

        daemon.signal(signal);
        EXPECT_EQ(daemon.wait_exit(), 0);
        EXPECT_TRUE(daemon.out().ends_with("Shutting down...\n")) << daemon.out();
    }
}

// The soft and hard limits of a process's open files, from its /proc/<pid>/limits line.
std::optional<std::pair<std::string, std::string>> open_file_limits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return std::pair(soft, hard);
    }
    return std::nullopt;
}

// Every connection, database file and pipe takes a descriptor, and a burst meets the soft
// limit first: the daemon takes as many as the hard limit lets it.
TEST(Daemon, RaisesItsSoftDescriptorLimitToTheHardOne) {
    TempHome home;
    FakeLlmServer llm;
    configure_daemon(home, llm);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::optional<DaemonProcess> daemon;
    daemon.emplace();  // started with the low soft limit
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(daemon->wait_for_port()) << daemon->err();
    auto limits = open_file_limits(daemon->pid());
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->first, limits->second);
    EXPECT_EQ(limits->second, old.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(old.rlim_max));
}

// A woken thread must not preempt the one that woke it (see platform/scheduling.h). The first
// thread takes the policy before it starts any other, which inherit it; a sanitizer's own
// thread, started before, would not.
TEST(Daemon, ItsThreadsYieldWhenWoken) {
    TempHome home;
    FakeLlmServer llm;
    configure_daemon(home, llm);
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.wait_for_port()) << daemon.err();
    EXPECT_EQ(::sched_getscheduler(daemon.pid()), SCHED_BATCH);
}

// A first start is still writing the default persona files, on threads of their own, when it
// says it is starting: a stop signal then ends it the orderly way all the same.
TEST(Daemon, AStopSignalDuringTheFirstStartEndsItTheOrderlyWay) {
    for (int round = 0; round < 5; ++round) {
        TempHome home;
        FakeLlmServer llm;
        configure_daemon(home, llm);
        DaemonProcess daemon;
        ASSERT_TRUE(daemon.wait_for_out("Initializing Tarvenix...\n")) << daemon.err();
        daemon.signal(SIGINT);
        EXPECT_EQ(daemon.wait_exit(), 0) << round << ": " << daemon.out() << daemon.err();
        EXPECT_TRUE(daemon.out().ends_with("Shutting down...\n")) << daemon.out();
    }
}

// What a client may ask for at once is in place when the listening line is printed: the
// default persona files (written while the daemon starts), the tables and the interface.
TEST(Daemon, AtItsListeningLineTheHomeIsWhole) {
    TempHome home;
    FakeLlmServer llm;
    configure_daemon(home, llm);
    DaemonProcess daemon;
    auto port = daemon.wait_for_port();
    ASSERT_TRUE(port) << daemon.out() << daemon.err();
    for (const auto& [name, text] : config::DEFAULT_PERSONA) {
        EXPECT_EQ(home.read(std::filesystem::path(".tarvenix/persona/Alpha") / std::string(name)), text) << name;
    }
    auto db = db::open_database();
    ASSERT_TRUE(db) << db.error().message();
    auto tables =
        db->query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'", [](db::Row& r) { return r.int64(0); });
    EXPECT_EQ(tables.value_or(std::vector<int64_t>{}), std::vector<int64_t>{12});
    auto persona = request(*port, "GET", "/api/agents/Alpha/persona");
    EXPECT_EQ(persona.status, 200) << persona.body;
    EXPECT_NE(persona.body.find("Agent Soul"), std::string::npos) << persona.body;
    EXPECT_EQ(request(*port, "GET", "/").status, 200);
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST(Daemon, ABusyPortEndsOnlyTheWebServer) {
    TempHome home;
    FakeLlmServer llm;
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    configure_daemon(home, llm, ntohs(address.sin_port));

    DaemonProcess daemon;
    EXPECT_TRUE(daemon.wait_for_err("Web server crashed: Address already in use (os error 98); tried 127.0.0.1:" +
                                    std::to_string(ntohs(address.sin_port)) +
                                    ", set by gateway_port in ~/.tarvenix/config.toml\n"))
        << daemon.err();
    ASSERT_TRUE(daemon.wait_for_out("Tarvenix Agent & Web UI running. Press Ctrl+C to exit.\n"));
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_TRUE(daemon.out().ends_with("Shutting down...\n")) << daemon.out();
    ::close(taken);
}

// A daemon started by a restart after an update confirms its start once its web server
// listens, and keeps the confirmation's descriptor from everything it starts.
TEST(Daemon, ConfirmsARestartOnceItListens) {
    TempHome home;
    FakeLlmServer llm;
    configure_daemon(home, llm);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);  // inherited by the daemon
    ::setenv("TARVENIX_UPDATE_READY_FD", std::to_string(ready[1]).c_str(), 1);
    DaemonProcess daemon;
    ::unsetenv("TARVENIX_UPDATE_READY_FD");
    ::close(ready[1]);
    ASSERT_TRUE(daemon.wait_for_port()) << daemon.out() << daemon.err();
    // What the pipe holds once it has something or all its writers are gone; bounded.
    auto next = [&]() -> std::optional<std::string> {
        pollfd p{ready[0], POLLIN, 0};
        if (::poll(&p, 1, 20'000) != 1) return std::nullopt;
        char got[8];
        ssize_t n = ::read(ready[0], got, sizeof got);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(got, static_cast<size_t>(n)));
    };
    EXPECT_EQ(next(), "R");
    EXPECT_EQ(next(), "") << "the daemon closed its end, and nothing else holds one";
    ::close(ready[0]);
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// The session's episodes once there are `n` (the turn records after its TaskEnd), or what
// there is after a bounded wait: 20 s, as the other waits here, for a first turn of an agent
// on a machine busy with sanitizer builds beside the tests.
std::vector<memory::Episode> episodes_of(std::string_view agent, std::string_view session, size_t n) {
    std::vector<memory::Episode> found;
    for (int i = 0; i < 1000 && found.size() < n; ++i) {
        if (i > 0) std::this_thread::sleep_for(20ms);
        auto got = memory::SqliteEpisodeStore().recent_episodes(agent, session, 10);
        if (got) found = std::move(*got);
    }
    return found;
}

// The scheduler loop runs in the daemon and reaches the chat route on the port the server
// actually listens on, with the configured password.
TEST(Daemon, ADueTaskReachesItsAgentThroughTheServersOwnPort) {
    TempHome home;
    FakeLlmServer llm;
    llm.set_answer("[]");
    configure_daemon(home, llm, 0, "web_password = \"pw\"\n");
    home.write(".tarvenix/data/scheduler.json",
               R"({"cron_jobs": [], "scheduled_tasks": [{"id": "t1", "instruction": "water the plants",)"
               R"( "execute_at": 0, "agent": "Gamma"}]})");
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.wait_for_port()) << daemon.out() << daemon.err();
    auto episodes = episodes_of("Gamma", "web_default", 1);
    ASSERT_EQ(episodes.size(), 1u) << daemon.out() << daemon.err();
    EXPECT_EQ(episodes.front().task, "water the plants");
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// A local process sends a wrong password whenever its wait is over, and Alpha's file, which
// the server checks, holds another password than the global one: a task that comes due and a
// browser that passed the password before both still get through.
TEST(Daemon, ALocalGuesserHoldsBackNeitherADueTaskNorABrowserThatPassed) {
    TempHome home;
    FakeLlmServer llm;
    llm.set_answer("[]");
    configure_daemon(home, llm, 0, "web_password = \"global-pw\"\n");
    auto alpha = home.read(".tarvenix/config.toml");
    alpha.replace(alpha.find("global-pw"), 9, "alpha-pw");
    home.write(".tarvenix/persona/Alpha/config.toml", alpha);
    DaemonProcess daemon;
    auto port = daemon.wait_for_port();
    ASSERT_TRUE(port) << daemon.out() << daemon.err();
    auto get = [&](std::string_view headers) {
        RawConnection c(*port);
        c.send("GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "Connection: close\r\n\r\n");
        return c.read_response(10s);
    };
    // "u:alpha-pw", "u:wrong"
    auto browser = get("Authorization: Basic dTphbHBoYS1wdw==\r\n");
    ASSERT_TRUE(browser && browser->status == 200);
    std::string cookie(browser->header("set-cookie").value_or(""));
    cookie = cookie.substr(0, cookie.find(';'));

    std::atomic<bool> stop{false};
    std::atomic<int> slowed{0};
    std::thread guesser([&] {
        while (!stop) {
            auto answer = get("Authorization: Basic dTp3cm9uZw==\r\n");
            if (answer && answer->status == 429) ++slowed;
            std::this_thread::sleep_for(20ms);
        }
    });
    for (int i = 0; i < 500 && slowed == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(slowed, 0);
    // Written whole, as the scheduler's own saves are.
    home.write(".tarvenix/data/scheduler.json.new",
               R"({"cron_jobs": [], "scheduled_tasks": [{"id": "t1", "instruction": "water the plants",)"
               R"( "execute_at": 0, "agent": "Gamma"}]})");
    std::filesystem::rename(home.path() / ".tarvenix/data/scheduler.json.new",
                            home.path() / ".tarvenix/data/scheduler.json");
    auto episodes = episodes_of("Gamma", "web_default", 1);
    auto with_cookie = get("Cookie: " + cookie + "\r\n");
    stop = true;
    guesser.join();
    ASSERT_EQ(episodes.size(), 1u) << daemon.out() << daemon.err();
    EXPECT_EQ(episodes.front().task, "water the plants");
    EXPECT_TRUE(cookie.starts_with("tarvenix_session_")) << cookie;
    EXPECT_EQ(with_cookie ? with_cookie->status : 0, 200);
    EXPECT_NE(daemon.out().find("Too many failed password attempts from 127.0.0.1; its further attempts are slowed"),
              std::string::npos)
        << daemon.out();
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// One daemon per home: a second one on it ends at once with status 1, before it binds a port
// or runs a due task, while command-line runs go on beside the first; a kill -9 of the first
// frees the home for the next.
TEST(Daemon, ASecondDaemonOnTheHomeEndsBeforeItServesOrSchedules) {
    TempHome home;
    FakeLlmServer llm;
    llm.set_answer("[]");
    configure_daemon(home, llm);
    DaemonProcess first;
    ASSERT_TRUE(first.wait_for_port()) << first.out() << first.err();
    home.write(".tarvenix/data/scheduler.json",
               R"({"cron_jobs": [], "scheduled_tasks": [{"id": "t1", "instruction": "water the plants",)"
               R"( "execute_at": 0, "agent": "Gamma"}]})");
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"server"}}) {
        const std::string refusal = "Error: Another Tarvenix daemon is already running on this home (pid " +
                                    std::to_string(first.pid()) + ")\n";
        DaemonProcess second(args);
        EXPECT_TRUE(second.wait_for_err(refusal)) << second.out() << second.err();
        EXPECT_EQ(second.wait_exit(), 1) << second.out() << second.err();
        EXPECT_EQ(second.err(), refusal);
        EXPECT_EQ(second.out().find("Web interface listening"), std::string::npos) << second.out();
    }
    auto listed = testing::run_program({"agent", "list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    // The task is the first daemon's alone: it runs there, once.
    auto episodes = episodes_of("Gamma", "web_default", 1);
    EXPECT_EQ(episodes.size(), 1u) << first.out() << first.err();

    first.signal(SIGKILL);
    EXPECT_EQ(first.wait_exit(), -1);
    DaemonProcess next;
    EXPECT_TRUE(next.wait_for_port()) << next.out() << next.err();
    next.signal(SIGINT);
    EXPECT_EQ(next.wait_exit(), 0);
}

// Saves cut short by a kill leave copies under temporary names, in every folder the program
// saves into; the daemon's start removes those that no process holds.
TEST(Daemon, StartRemovesTheCopiesOfCutSavesThatNobodyHolds) {
    TempHome home;
    FakeLlmServer llm;
    configure_daemon(home, llm);
    const std::string tag = ".tmp-0123456789abcdef";
    const std::vector<std::string> leftovers = {
        ".tarvenix/.config.toml" + tag,
        ".tarvenix/data/.memory_Alpha.json" + tag,
        ".tarvenix/data/.scheduler.json" + tag,
        ".tarvenix/static/.index.html" + tag,
        ".tarvenix/themes/.midnight.json" + tag,
        ".tarvenix/persona/Alpha/.SOUL.md" + tag,
        ".tarvenix/persona/.Beta" + tag + "/IDENTITY.md",  // an agent cut short while made
        ".tarvenix/agents/Beta/scripts/.run.sh" + tag,
        ".config/autostart/.tarvenix.desktop" + tag,
    };
    const std::vector<std::string> kept = {
        ".tarvenix/data/.memory_Beta.json.tmp-fedcba9876543210",  // held: a save under way
        ".tarvenix/persona/Alpha/SOUL.md.tmp-0123456789abcdef",   // no temporary name
        ".config/autostart/.other.desktop" + tag,                 // another program's
    };
    platform::env::set("XDG_CONFIG_HOME", (home.path() / ".config").string());
    for (const auto& f : leftovers) home.write(f, "partial copy");
    for (const auto& f : kept) home.write(f, "keep");
    int held = ::open((home.path() / kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    DaemonProcess daemon;
    ASSERT_TRUE(daemon.wait_for_port()) << daemon.out() << daemon.err();
    for (const auto& f : leftovers) EXPECT_FALSE(std::filesystem::exists(home.path() / f)) << f;
    EXPECT_FALSE(std::filesystem::exists(home.home() / "persona" / (".Beta" + tag)));
    for (const auto& f : kept) EXPECT_EQ(home.read(f), "keep") << f;
    ::close(held);
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// A large memory takes seconds to read: the daemon listens meanwhile. Here the memory file is
// a pipe that nobody writes, whose read never ends.
TEST(Daemon, ListensWithoutWaitingForItsMemoryFile) {
    TempHome home;
    FakeLlmServer llm;
    configure_daemon(home, llm);
    std::filesystem::create_directories(home.home() / "data");
    ASSERT_EQ(::mkfifo((home.home() / "data" / "memory_Alpha.json").c_str(), 0600), 0);
    DaemonProcess daemon;
    auto port = daemon.wait_for_port();
    ASSERT_TRUE(port) << daemon.out() << daemon.err();
    EXPECT_EQ(request(*port, "GET", "/").status, 200);
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

class DaemonChat : public ::testing::Test {
protected:
    void SetUp() override {
        configure_daemon(home_, llm_);
        daemon_.emplace();
        auto port = daemon_->wait_for_port();
        ASSERT_TRUE(port) << daemon_->out() << daemon_->err();
        port_ = *port;
    }
    void TearDown() override {
        daemon_->signal(SIGINT);
        EXPECT_EQ(daemon_->wait_exit(), 0);
    }

    testing::RawResponse chat(std::string_view agent, std::string_view session = "s1") {
        return request(port_, "POST", "/api/chat",
                       Json{{"message", "add two and two"}, {"agent", agent}, {"session_id", session}}.dump());
    }
    testing::RawResponse approve(bool approved, std::string_view id) {
        return request(port_, "POST", "/api/approve",
                       Json{{"approved", approved}, {"always", false}, {"id", id}}.dump());
    }

    TempHome home_;
    FakeLlmServer llm_;
    std::optional<DaemonProcess> daemon_;
    std::uint16_t port_ = 0;
};

TEST_F(DaemonChat, AChatMessageStreamsItsAnswerAsEventsAndRecordsTheEpisode) {
    Events events(port_);
    llm_.set_answer("[]");
    llm_.set_stream({"Hel", "lo"});
    auto answer = chat("Beta", "web_s1");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"status":"Message sent to agent"})");

    std::vector<std::string> between;
    auto end = events.next("TaskEnd", &between);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["agent"], "Beta");
    EXPECT_EQ(std::count(between.begin(), between.end(), "TaskProgress"), 2) << ::testing::PrintToString(between);

    auto episodes = episodes_of("Beta", "web_s1", 1);
    ASSERT_EQ(episodes.size(), 1u);
    EXPECT_EQ(episodes.front().task, "add two and two");
    // The chat run's events reach the browsers only, not the daemon's console.
    EXPECT_EQ(daemon_->out().find("TaskStart"), std::string::npos) << daemon_->out();
}

// libcurl and the libraries it brings are loaded at the first outbound request, not while the
// daemon starts; that request works as any other.
TEST_F(DaemonChat, LoadsLibcurlAtItsFirstRequestNotBeforeListening) {
    auto loaded = [this] {
        auto maps = fs::read_file("/proc/" + std::to_string(daemon_->pid()) + "/maps");
        return maps && maps->find("libcurl") != std::string::npos;
    };
    EXPECT_FALSE(loaded());
    Events events(port_);  // sends a first chat through the model and sees it end
    EXPECT_TRUE(loaded());
}

TEST_F(DaemonChat, ARefusedAgentNameRunsNothing) {
    for (std::string_view name : {"../x", "a b", " "}) {
        auto answer = chat(name);
        EXPECT_EQ(answer.status, 400) << name;
        EXPECT_EQ(Json::parse(answer.body)["status"],
                  std::string_view(name) == " " ? "Agent name cannot be empty" : "Invalid characters in agent name");
    }
    home_.write(".tarvenix/persona/Broken/config.toml", "llm_provider = 5\n");
    auto broken = chat("Broken");
    EXPECT_EQ(broken.status, 500);
    EXPECT_NE(broken.body.find("Cannot use configuration file"), std::string::npos) << broken.body;
    EXPECT_TRUE(llm_.requests().empty());
}

TEST_F(DaemonChat, APlanRunsOnlyOnTheAnswerNamingItsRequest) {
    Events events(port_);
    llm_.set_answer(R"([{"description":"Add","tool_to_use":"calculator","tool_input":{"expression":"2+2"}}])");
    llm_.set_stream({"Four"});
    ASSERT_EQ(chat("Alpha").status, 200);
    auto asked = events.next("ApprovalNeeded");
    ASSERT_TRUE(asked);
    std::string id = (*asked)["id"];

    // An answer for another request is ignored: the turn keeps waiting.
    EXPECT_EQ(approve(true, "not-" + id).body, R"({"status":"Approval processed"})");
    std::vector<std::string> seen;
    EXPECT_FALSE(events.next("ToolExecuted", &seen, 500ms));
    EXPECT_TRUE(seen.empty()) << ::testing::PrintToString(seen);

    EXPECT_EQ(approve(true, id).status, 200);
    auto start = events.next("TaskStart");
    ASSERT_TRUE(start);
    EXPECT_EQ(*start, (Json{{"agent", "Alpha"}, {"task", "Executing tool: calculator"}}));
    auto ran = events.next("ToolExecuted");
    ASSERT_TRUE(ran);
    EXPECT_EQ((*ran)["tool"], "calculator");
    EXPECT_EQ((*ran)["output"], "4");
    auto piece = events.next("TaskProgress");
    ASSERT_TRUE(piece);
    EXPECT_EQ((*piece)["chunk"], "Four");
    ASSERT_TRUE(events.next("TaskEnd"));
    EXPECT_EQ(episodes_of("Alpha", "s1", 1).size(), 1u);

    // "No" refuses the plan: no tool runs.
    ASSERT_EQ(chat("Alpha").status, 200);
    asked = events.next("ApprovalNeeded");
    ASSERT_TRUE(asked);
    EXPECT_EQ(approve(false, (*asked)["id"].get<std::string>()).status, 200);
    seen.clear();
    auto refused = events.next("Error", &seen);
    ASSERT_TRUE(refused);
    EXPECT_NE((*refused)["error"].get<std::string>().find("Plan rejected by user."), std::string::npos) << *refused;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "ToolExecuted"), 0);
}

}  // namespace
}  // namespace tarvenix::main
