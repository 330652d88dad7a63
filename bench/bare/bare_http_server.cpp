// The bare baseline of the daemon's start: a cpp-httplib server on 127.0.0.1 that serves one
// small page and prints the same listening line, nothing else.
#include <cstdio>

#include <httplib.h>

int main() {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><html><body>bare</body></html>", "text/html");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("Web interface listening on http://127.0.0.1:%d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
