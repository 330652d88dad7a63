// The whole web stack as a browser meets it: GET of the static index.html, of a 250 KB static
// file and of the small JSON of /api/settings through run_web_server (CORS, safety checks,
// gate, router, static files, transport) on 1 and 8 keep-alive connections from a client
// process of its own, beside a bare cpp-httplib server answering the same bytes; the fan-out
// of one event to 10 WebSocket clients, publish to receipt. The memory of a started daemon
// is daemon_bench's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "load_process.h"
#include "web/embedded.h"
#include "web/web_server.h"

namespace web_app_bench {

using namespace tarvenix;
using namespace std::chrono_literals;
using events::Event;

constexpr std::size_t kPageBytes = 250 * 1024;

// One run_web_server for the whole process, on 127.0.0.1 and a free port.
struct WebStack {
    // Returns once the server listens and page.html is written, so a caller can send requests
    // straight away. The server itself runs on the member thread until stop is requested.
    WebStack() : tx(128) {
        // mkdtemp writes the folder's real name over the six X characters, so it needs a writable
        // string and not a literal.
        auto tmpl = (std::filesystem::temp_directory_path() / "tarvenix-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        folder = tmpl;
        auto c = config::Config::default_config();
        c.gateway_bind_any = false;
        // Port 0 lets the system choose a free port; the number chosen comes back through
        // on_listening.
        c.gateway_port = 0;
        // Carries the port from the server's thread to this one. The promise is a local captured
        // by reference, which works because the constructor waits on the future before it leaves.
        std::promise<std::uint16_t> listening;
        auto bound = listening.get_future();
        thread = std::thread([this, c, &listening] {
            // The receiving end is named only to keep it alive beside the server; no agent takes
            // messages from it here.
            auto [inbox, unused] = bounded_channel<agent::AgentMessage>(agent::kInboxCapacity);
            web::WebServerOptions options;
            options.on_listening = [&](std::uint16_t p) { listening.set_value(p); };
            options.stop = stop.get_token();
            auto result = web::run_web_server(folder / "static", std::move(inbox), tx, config::make_shared_config(c),
                                              nullptr, nullptr, std::move(options));
            if (!result) std::fprintf(stderr, "web server: %s\n", result.error().message().c_str());
        });
        // Blocks until the server's thread has reported its port.
        port = bound.get();
        std::string page = "<!doctype html><html><body>\n";
        while (page.size() < kPageBytes - 15) page += "<div class=\"row\"><span>{{ message.text }}</span></div>\n";
        // The loop stops at or just past 255,985 bytes, and the resize cuts off what the last row
        // added beyond that. The 14 bytes of closing tags then make a file of 255,999 bytes.
        page.resize(kPageBytes - 15, ' ');
        std::ofstream(folder / "static" / "page.html", std::ios::binary) << page << "</body></html>";
    }
    ~WebStack() {
        // The stop must be requested before the join, or the join would wait on a server that has
        // no reason to end. The folder goes last, when the server's thread no longer uses it.
        stop.request_stop();
        thread.join();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    BroadcastSender<Event> tx;
    std::filesystem::path folder;
    std::stop_source stop;
    std::thread thread;
    std::uint16_t port = 0;
};

// Started by the first benchmark that asks for it, then shared by the later ones, so its start-up
// is paid once.
WebStack& stack() {
    static WebStack* s = new WebStack();  // left running to the end of the process
    return *s;
}

// A bare cpp-httplib server with the same answers, taken from the stack.
struct BareServer {
    // Needs the stack running: it fetches the page and the JSON from it once and then serves those
    // copies from memory. Only index.html comes straight from the embedded files.
    BareServer() {
        body = std::string(*web::embedded_file("index.html"));
        httplib::Client stack_client("127.0.0.1", stack().port);
        auto page_answer = stack_client.Get("/page.html");
        auto json_answer = stack_client.Get("/api/settings");
        if (!page_answer || !json_answer) throw std::runtime_error("the stack did not answer");
        page = page_answer->body;
        json = json_answer->body;
        server.set_tcp_nodelay(true);  // as the transport does; else delayed ACKs dominate
        server.Get("/",
                   [this](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/html"); });
        server.Get("/page.html",
                   [this](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
        server.Get("/api/settings", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(json, "application/json");
        });
        // Binding is separate from listening, so the port is known before the thread starts.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    httplib::Server server;
    std::string body, page, json;
    int port = 0;
    std::thread thread;
};

BareServer& bare() {
    // Never deleted, as its thread is neither joined nor detached: destroying a joinable
    // std::thread would end the process through std::terminate.
    static BareServer* s = new BareServer();
    return *s;
}

void BM_WebStackGetIndex(benchmark::State& state) { load_process::measure(state, stack().port, "/", 2000); }
// bare() is evaluated before measure is entered, so starting the server, and the stack it copies
// from, happens ahead of the measurement.
void BM_BareHttplibGetIndex(benchmark::State& state) { load_process::measure(state, bare().port, "/", 2000); }
void BM_WebStackGetPage(benchmark::State& state) { load_process::measure(state, stack().port, "/page.html", 300); }
void BM_BareHttplibGetPage(benchmark::State& state) { load_process::measure(state, bare().port, "/page.html", 300); }
void BM_WebStackGetJson(benchmark::State& state) { load_process::measure(state, stack().port, "/api/settings", 3000); }
void BM_BareHttplibGetJson(benchmark::State& state) {
    load_process::measure(state, bare().port, "/api/settings", 3000);
}
// Arg sets the number of connections, 1 or 8. With manual time the library uses the duration each
// iteration reports, not its own clock around the loop.
BENCHMARK(BM_WebStackGetIndex)->Arg(1)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareHttplibGetIndex)->Arg(1)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebStackGetPage)->Arg(1)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareHttplibGetPage)->Arg(1)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebStackGetJson)->Arg(1)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareHttplibGetJson)->Arg(1)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

// The application side alone, without the transport: front layers, router, static files.
void BM_WebAppInProcessGetIndex(benchmark::State& state) {
    WebStack& s = stack();
    auto [inbox, unused] = bounded_channel<agent::AgentMessage>(agent::kInboxCapacity);
    auto c = config::Config::default_config();
    // A second application with its own state and inbox, sharing only the running stack's event
    // sender and static folder. Requests to it are plain function calls.
    web::Handler app =
        web::web_app(web::make_app_state(std::move(inbox), s.tx, config::make_shared_config(c), nullptr, nullptr),
                     s.folder / "static");
    for (auto _ : state) {
        // The request is built anew in each iteration, so its construction counts in the time.
        // Peer and Host are filled in by hand, since no connection exists to supply them.
        web::Request r;
        r.method = "GET";
        r.path = "/";
        r.peer = "127.0.0.1";
        r.headers = {{"Host", "127.0.0.1:1627"}};
        auto answer = app(r);
        // Without this check a refused request, which may be answered much faster, would pass as a
        // good figure.
        if (answer.status != 200) {
            state.SkipWithError("GET / failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebAppInProcessGetIndex);

// A minimal WebSocket reader: the handshake, then unmasked server frames.
class WsReader {
public:
    // Connects and upgrades with blocking calls. When it returns, the server has answered 101 and
    // the next unread byte belongs to the first frame; a failure on the way is thrown.
    explicit WsReader(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string hello =
            "GET /api/events/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        if (::send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
            throw std::runtime_error("send");
        }
        while (pending_.find("\r\n\r\n") == std::string::npos) fill();
        if (pending_.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade");
        // Only the response head is removed. One recv may already have brought frames behind it,
        // and they must stay for read_frame.
        pending_.erase(0, pending_.find("\r\n\r\n") + 4);
    }
    ~WsReader() { ::close(fd_); }

    // The next frame's payload; empty once the connection is gone.
    std::string read_frame() {
        need(2);
        // The low seven bits of the second byte are the length itself up to 125; 126 announces two
        // further length bytes and 127 eight, highest byte first. For 0x81 0x7E 0x01 0x2C the
        // length is 1 * 256 + 44 = 300 and the head is 4, so 304 bytes are needed. The casts to
        // unsigned char keep bytes from 0x80 up from being sign-extended.
        std::size_t length = static_cast<unsigned char>(pending_[1]) & 0x7f, head = 2;
        if (length == 126) {
            need(4);
            length = (static_cast<unsigned char>(pending_[2]) << 8) | static_cast<unsigned char>(pending_[3]);
            head = 4;
        } else if (length == 127) {
            need(10);
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(pending_[i]);
            head = 10;
        }
        need(head + length);
        std::string payload = pending_.substr(head, length);
        // Removes just this frame, as the buffer may already hold the start of the next one.
        pending_.erase(0, head + length);
        return payload;
    }

private:
    // TCP keeps no frame boundaries: one recv may bring part of a frame or several. Callers
    // therefore name the total bytes they need counted from the start of pending_.
    void need(std::size_t n) {
        while (pending_.size() < n) fill();
    }
    void fill() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Both a closed connection (0) and an error (-1) become an exception, which passes through
        // need and read_frame to the caller.
        if (n <= 0) throw std::runtime_error("closed");
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    int fd_ = -1;
    std::string pending_;
};

// The steady clock never jumps back, and its readings can be compared between threads of this
// process, as the fan-out does with publisher and readers.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each iteration publishes one event and waits until all 10 clients have it; latency is
// from just before the publish to each client's receipt.
void BM_EventFanOutTenSockets(benchmark::State& state) {
    constexpr int kClients = 10;
    WebStack& s = stack();
    std::vector<std::unique_ptr<WsReader>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<WsReader>(s.port));
    // The clients of an earlier run are let go once their close is seen.
    for (int i = 0; i < 400 && s.tx.receiver_count() != kClients; ++i) std::this_thread::sleep_for(10ms);

    std::mutex mutex;  // guards latencies
    std::vector<std::int64_t> latencies;
    // Receipts summed over all readers; the publishing loop watches it to learn when an event has
    // reached everyone.
    std::atomic<std::int64_t> received{0};
    std::vector<std::thread> readers;
    for (auto& c : clients) {
        readers.emplace_back([&, ws = c.get()] {
            // Each reader collects into its own vector and takes the lock once at its end, so that
            // the readers don't hold each other up while being timed.
            std::vector<std::int64_t> mine;
            try {
                for (;;) {
                    std::string frame = ws->read_frame();
                    // Taken before the text is searched, so parsing the frame does not count as
                    // latency.
                    std::int64_t at = now_ns();
                    // The 9 is the length of the searched text, which puts start on the value's
                    // first character. In {"chunk":"12345"} the match is at 1, start is 10 and the
                    // closing quote is at 15, giving 12345.
                    auto start = frame.find("\"chunk\":\"") + 9;
                    std::string stamp = frame.substr(start, frame.find('"', start) - start);
                    if (stamp == "end") break;
                    mine.push_back(at - std::stoll(stamp));
                    received.fetch_add(1);
                }
            } catch (const std::exception&) {}
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    // Running total of expected receipts: 10 after the first event, 30 after the third. The
    // counter is never reset, so the target has to grow with it.
    std::int64_t want = 0;
    for (auto _ : state) {
        // The send time travels as the event's text, so a reader can work out the latency from the
        // frame alone.
        s.tx.send(Event(Event::TaskProgress{"Alpha", std::to_string(now_ns())}));
        want += kClients;
        while (received.load() < want) std::this_thread::yield();
    }
    // Tells the readers to leave their endless loops; the joins below depend on it. It is neither
    // timed nor counted as a receipt.
    s.tx.send(Event(Event::TaskProgress{"Alpha", "end"}));
    for (auto& t : readers) t.join();
    // No lock is needed from here on, since the readers have been joined. The quantiles below
    // index into the sorted order.
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // Takes the value at the rank rounded down, in microseconds. With 1,000 latencies, 0.99 *
        // 999 = 989.01 selects index 989.
        auto at = [&](double q) {
            return static_cast<double>(latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]) / 1000.0;
        };
        state.counters["p50_us"] = at(0.50);
        state.counters["p99_us"] = at(0.99);
    }
    // One item is one published event, not one receipt.
    state.SetItemsProcessed(state.iterations());
}
// Wall time, because much of the work happens on server and reader threads whose CPU time the
// publishing thread's clock would miss.
BENCHMARK(BM_EventFanOutTenSockets)->UseRealTime();

}  // namespace web_app_bench
