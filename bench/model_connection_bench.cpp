// Twenty turns' model requests (an embedding, a plan, a streamed answer) against the fake
// model server behind TLS on 127.0.0.1, each turn with a provider of its own, as the chat
// runner makes them: through the process's one model client, which keeps its connections,
// beside a client made anew for each turn (a handshake per turn). Counts the TLS connections
// each opened, per turn.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include "common/channel.h"
#include "config/shared_config.h"
#include "fakes/fake_llm_server.h"
#include "models/universal_provider.h"
#include "net/http_client.h"

namespace model_connection_bench {

using namespace tarvenix;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// One benchmark iteration is this many turns, so the reported time covers all twenty, while
// connections_per_turn is divided down to one.
constexpr int kTurns = 20;

// A key and a certificate for 127.0.0.1 that signs itself, in PEM.
struct Certificate {
    std::string key;
    std::string cert;

    Certificate() {
        EVP_PKEY* pkey = EVP_EC_gen("P-256");
        X509* x = X509_new();
        // Versions count from zero: 2 means X.509 v3, which the extension added below needs.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        // Starts a minute in the past, so the certificate is already valid at the first handshake,
        // and ends a day from now.
        X509_gmtime_adj(X509_getm_notBefore(x), -60);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, pkey);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        // A client that connects to an IP address checks it against the IP entries of this
        // extension, so the common name alone would not do.
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
        // The certificate takes a copy, so the extension is still ours to free.
        X509_add_ext(x, san, -1);
        X509_EXTENSION_free(san);
        // The signature covers every field set above, so signing comes last.
        X509_sign(x, pkey, EVP_sha256());
        key = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr); });
        cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
        X509_free(x);
        EVP_PKEY_free(pkey);
    }

    template <typename Write>
    static std::string pem(Write write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* data = nullptr;
        long size = BIO_get_mem_data(b, &data);
        // data points into the BIO's own memory, so the text is copied out before the BIO is
        // freed.
        std::string out(data, static_cast<size_t>(size));
        BIO_free(b);
        return out;
    }
};

// TLS on 127.0.0.1 in front of a plain server: each accepted connection is counted, its
// handshake made, and its bytes carried to and from a connection of its own to the server.
class TlsFront {
public:
    explicit TlsFront(int backend_port) : backend_port_(backend_port) {
        Certificate certificate;
        context_.use_certificate_chain(asio::buffer(certificate.cert));
        context_.use_private_key(asio::buffer(certificate.key), asio::ssl::context::pem);
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvenix-tls-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a client is given its path.
        std::ofstream(folder_ / "ca.pem") << certificate.cert;
        acceptor_.open(tcp::v4());
        // Port 0 lets the system pick a free port, which base() reads back from the acceptor.
        acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor_.listen();
        // Queued before the thread starts: run() returns at once when it finds no work.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsFront() {
        // The accept loop never ends by itself, so the context is stopped first; join would
        // otherwise wait forever. Both come before the members that the thread uses are destroyed.
        io_.stop();
        thread_.join();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    std::string ca_file() const { return (folder_ / "ca.pem").string(); }
    int connections() const { return accepted_.load(); }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
            // Counted before the handshake, so a connection whose handshake fails counts too.
            ++accepted_;
            asio::co_spawn(io_, relay(std::move(socket)), asio::detached);
        }
    }

    // Carries one direction until a read or write fails; the peer closing also arrives as a read
    // error. Errors come back as values, so a closed connection ends the copy without an
    // exception.
    template <typename From, typename To>
    static asio::awaitable<void> copy(From& from, To& to) {
        char buffer[16384];
        for (;;) {
            auto [error, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            auto [write_error, ignored] =
                co_await asio::async_write(to, asio::buffer(buffer, n), asio::as_tuple(asio::use_awaitable));
            if (write_error) co_return;
        }
    }

    asio::awaitable<void> relay(tcp::socket socket) {
        asio::ssl::stream<tcp::socket> tls(std::move(socket), context_);
        tcp::socket plain(io_);
        auto [handshake_error] =
            co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (handshake_error) co_return;
        auto [connect_error] = co_await plain.async_connect(
            {asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(backend_port_)},
            asio::as_tuple(asio::use_awaitable));
        if (connect_error) co_return;
        // Whichever direction ends first cancels the other, and both sockets close as this frame
        // goes. Until then the pair stays open, so one accepted connection can serve many
        // requests.
        co_await (copy(tls, plain) || copy(plain, tls));
    }

    int backend_port_;
    asio::io_context io_;
    asio::ssl::context context_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::filesystem::path folder_;
    // Raised on the thread that runs io_ and read from the benchmark's thread, hence atomic.
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// The fake model server with fixed answers, the TLS front before it, and a config whose base URL
// is the front's, so the provider's requests pass the connection counter. front is declared after
// llm because it needs the port llm listens on.
struct Rig {
    testing::FakeLlmServer llm{1'000'000};
    TlsFront front{llm.http().port()};
    config::SharedConfigPtr config;

    Rig() {
        llm.set_answer(R"([{"description":"Add","tool_to_use":"calculator","tool_input":{"expression":"2+2"}}])");
        llm.set_stream({"The answer ", "is 4."});
        llm.set_embedding(std::vector<double>(1536, 0.125));
        auto c = config::Config::default_config();
        c.llm_provider = "openai";
        c.llm_api_key = "sk-bench";
        c.llm_model = "bench-model";
        c.llm_base_url = front.base() + "/v1";
        config = config::make_shared_config(c);
    }
};

net::ClientOptions trusting(const Rig& rig) {
    net::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(10);
    o.total_timeout = std::chrono::seconds(60);
    // The certificate signs itself and is in no system store, so the client is handed it as its
    // own authority.
    o.ca_file = rig.front.ca_file();
    return o;
}

// One turn's requests through a provider made for it.
bool turn(const Rig& rig, const net::HttpClient& client) {
    models::UniversalProvider llm(rig.config, {}, client);
    if (!llm.embed("what is two and two")) return false;
    if (!llm.complete_json("Create a step-by-step plan")) return false;
    // Nothing reads receiver; it merely stays alive until the streaming call has returned.
    auto [sender, receiver] = bounded_channel<std::string>(64);
    return llm.complete_stream("Answer", std::move(sender)).has_value();
}

template <typename ClientOf>
void twenty_turns(benchmark::State& state, ClientOf client_of) {
    // Each benchmark passes a lambda of its own type, so each gets its own instantiation and its
    // own Rig, made before the timed loop and kept when the library calls the function again.
    static Rig rig;
    // The front outlives a single call, so only connections accepted from here on are counted.
    // Over 3 iterations, or 60 turns, one new connection gives 1/60, about 0.017, and one per turn
    // gives 1.
    int before = rig.front.connections();
    int64_t turns = 0;
    for (auto _ : state) {
        for (int i = 0; i < kTurns; ++i, ++turns) {
            if (!turn(rig, client_of(rig))) {
                state.SkipWithError("a request failed");
                return;
            }
        }
    }
    state.counters["connections_per_turn"] =
        static_cast<double>(rig.front.connections() - before) / static_cast<double>(turns);
}

void BM_TwentyTurns_KeptConnections(benchmark::State& state) {
    twenty_turns(state, [](const Rig& rig) -> const net::HttpClient& {
        // Made on the first turn and kept across calls of the benchmark, so a later call can start
        // with connections already open. It is constructed after the static Rig and therefore
        // destroyed before it.
        static const net::HttpClient shared(trusting(rig));
        return shared;
    });
}
void BM_TwentyTurns_NewClientEachTurn(benchmark::State& state) {
    std::unique_ptr<net::HttpClient> current;
    twenty_turns(state, [&](const Rig& rig) -> const net::HttpClient& {
        // The caller gets only a reference, so current keeps the client alive through the turn.
        // The assignment destroys the previous turn's client, whose provider is already gone.
        current = std::make_unique<net::HttpClient>(trusting(rig));
        return *current;
    });
}
// Wall time, because much of a turn is spent waiting on sockets served by other threads, which the
// CPU time of the benchmark's thread would miss.
BENCHMARK(BM_TwentyTurns_KeptConnections)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TwentyTurns_NewClientEachTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace model_connection_bench
