// The web benchmarks' client, in a process of its own so that the servers it loads share no
// process with it: CONNECTIONS threads, each keeping one connection to 127.0.0.1:PORT, send
// REQUESTS GETs of PATH each, all starting together. Prints the seconds from that start to the
// last answer and the body bytes read; exits 1 when an answer failed.
// Usage: http_load PORT PATH CONNECTIONS REQUESTS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: http_load PORT PATH CONNECTIONS REQUESTS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string path = argv[2];
    const int connections = std::atoi(argv[3]);
    const int requests = std::atoi(argv[4]);

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::atomic<long long> bytes{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            // One body buffer for every answer: a fresh large string each time made the heap give
            // pages back and fault them in again, which outweighed what is measured.
            std::string body;
            auto get = [&] {
                body.clear();
                auto res = client.Get(path, [&](const char* data, size_t n) {
                    body.append(data, n);
                    return true;
                });
                return res && res->status == 200;
            };
            if (!get()) failed = true;  // connected, before the clock starts
            ++ready;
            while (!go) std::this_thread::yield();
            long long read = 0;
            for (int i = 0; i < requests && !failed; ++i) {
                if (!get()) failed = true;
                read += static_cast<long long>(body.size());
            }
            bytes += read;
        });
    }
    while (ready < connections) std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& t : threads) t.join();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (failed) return 1;
    std::printf("%.9f %lld\n", took.count(), bytes.load());
    return 0;
}
