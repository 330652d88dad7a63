// GET requests over keep-alive connections to the program's HTTP server (Beast on its I/O
// threads, the handler on the blocking pool) beside a bare cpp-httplib server answering the
// same bytes, in the same run: a page the size of the interface's index.html and a small JSON
// answer, on 1 and on 8 connections at once, sent from a client process of its own. The
// memory of a started daemon is daemon_bench's.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "load_process.h"
#include "web/http.h"

namespace web_server_bench {

using tarvenix::web::Answer;
using tarvenix::web::Request;
using tarvenix::web::Response;
using tarvenix::web::Server;

constexpr std::size_t kPageBytes = 250 * 1024;
constexpr std::string_view kJson = R"({"status":"ok","agents":["main"],"uptime_seconds":1234})";

const std::string& page() {
    static const std::string body = [] {
        std::string out = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarvenix</title></head><body>\n";
        for (int i = 0; out.size() < kPageBytes - 16; ++i) {
            out += "<div class=\"row\" id=\"r" + std::to_string(i) + "\"><span>{{ message.text }}</span></div>\n";
        }
        out.resize(kPageBytes - 15, ' ');
        return out + "</body></html>";
    }();
    return body;
}

Response answer(Request& r) {
    if (r.path == "/page") {
        Response page_answer;
        page_answer.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
        page_answer.body = page();
        return page_answer;
    }
    if (r.path == "/json") return Response::from(Answer{200, std::string(kJson)});
    return Response::text(404, "not found");
}

class OurServer {
public:
    OurServer() {
        auto bound = Server::bind({}, answer);
        if (!bound) {
            std::fprintf(stderr, "bind: %s\n", bound.error().message().c_str());
            std::abort();
        }
        server_ = std::move(*bound);
        thread_ = std::thread([s = server_.get()] { s->run(); });
    }
    ~OurServer() {
        server_->stop();
        thread_.join();
    }
    int port() const { return server_->port(); }

private:
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

class BareServer {
public:
    BareServer() {
        server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(page(), "text/html; charset=utf-8");
        });
        server_.Get("/json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(kJson), "application/json");
        });
        // Its default ends a connection after 5 requests; keep-alive is what is measured.
        server_.set_keep_alive_max_count(1'000'000'000);
        // It writes head and body apart: without TCP_NODELAY (accepted sockets inherit it from
        // the listener) a small answer waits out the client's delayed ACK, some 40 ms.
        server_.set_socket_options([](socket_t fd) {
            int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Already listening: connections wait in the backlog until the loop takes them.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~BareServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

OurServer& ours() {
    static OurServer server;
    return server;
}
BareServer& bare() {
    static BareServer server;
    return server;
}

void BM_GetPage_Tarvenix(benchmark::State& state) { load_process::measure(state, ours().port(), "/page", 300); }
void BM_GetPage_BareHttplib(benchmark::State& state) { load_process::measure(state, bare().port(), "/page", 300); }
void BM_GetJson_Tarvenix(benchmark::State& state) { load_process::measure(state, ours().port(), "/json", 3000); }
void BM_GetJson_BareHttplib(benchmark::State& state) { load_process::measure(state, bare().port(), "/json", 3000); }
BENCHMARK(BM_GetPage_Tarvenix)->Arg(1)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetPage_BareHttplib)->Arg(1)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetJson_Tarvenix)->Arg(1)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetJson_BareHttplib)->Arg(1)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace web_server_bench
