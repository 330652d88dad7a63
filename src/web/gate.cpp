#include "web/gate.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/ascii.h"
#include "common/log.h"
#include "crypto/same_secret.h"

namespace tarvenix::web {
namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

bool is_ipv4(const std::string& s) {
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool is_ipv6(const std::string& s) {
    in6_addr a;
    return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// An authority as a Host header or an Origin carries it: the host lower-cased (an IPv6
// literal keeps its brackets) and the port, 0 when none is given.
struct Authority {
    std::string host;
    unsigned port = 0;
};

std::optional<Authority> parse_authority(std::string_view text) {
    Authority a;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = ascii::lowered(text.substr(0, close + 1));
        if (!is_ipv6(a.host.substr(1, a.host.size() - 2))) return std::nullopt;
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        size_t colon = text.find(':');
        a.host = ascii::lowered(text.substr(0, colon));
        if (colon != std::string_view::npos) port = text.substr(colon + 1);
    }
    if (a.host.empty()) return std::nullopt;
    for (char c : a.host) {
        // Nothing that could end the authority early or hide another one.
        if (c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c == ' ' || c == '%') return std::nullopt;
    }
    if (text.back() == ':') return std::nullopt;
    if (!port.empty()) {
        if (port.size() > 5) return std::nullopt;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            a.port = a.port * 10 + static_cast<unsigned>(c - '0');
        }
        if (a.port == 0 || a.port > 65535) return std::nullopt;
    }
    return a;
}

// A name that DNS cannot rebind: localhost or an IP literal.
bool is_local_host(const Authority& a) {
    if (a.host == "localhost") return true;
    if (a.host.front() == '[') return true;  // checked as IPv6 when parsed
    return is_ipv4(a.host);
}

// The Origin is this server's own: http, the same host and the same port (80 when absent).
bool same_origin(std::string_view origin, std::optional<std::string_view> host_header) {
    if (!host_header) return false;
    constexpr std::string_view kScheme = "http://";
    if (origin.size() <= kScheme.size() || !ascii::iequals(origin.substr(0, kScheme.size()), kScheme)) return false;
    auto from = parse_authority(origin.substr(kScheme.size()));
    auto own = parse_authority(ascii::trim_blanks(*host_header));
    if (!from || !own) return false;
    auto port = [](const Authority& a) { return a.port == 0 ? 80u : a.port; };
    return from->host == own->host && port(*from) == port(*own);
}

Response forbidden(std::string_view text) { return Response::text(403, std::string(text)); }

Response challenge() {
    Response r;
    r.status = 401;
    r.set_header("WWW-Authenticate", "Basic realm=\"Tarvenix\"");
    return r;
}

// The password of a Basic Authorization value (RFC 7617); the user name is ignored.
std::optional<std::string> basic_password(std::string_view value) {
    value = ascii::trim_blanks(value);
    size_t space = value.find_first_of(" \t");
    if (space == std::string_view::npos || !ascii::iequals(value.substr(0, space), "basic")) return std::nullopt;
    std::string_view encoded = ascii::trim_blanks(value.substr(space));
    std::string decoded(encoded.size(), '\0');
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_init() < 0) return std::nullopt;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(),
                          encoded.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != encoded.data() + encoded.size()) {
        return std::nullopt;
    }
    decoded.resize(length);
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string password = decoded.substr(colon + 1);
    sodium_memzero(decoded.data(), decoded.size());
    return password;
}

Response too_many_failures(std::chrono::seconds wait) {
    Response r = Response::text(429, "Too many failed password attempts. Try again later.");
    r.set_header("Retry-After", std::to_string(wait.count()));
    return r;
}

// The wrong passwords of each peer address, and the wait they earned (see GuessThrottle).
class Guesses {
public:
    explicit Guesses(GuessThrottle throttle) : throttle_(std::move(throttle)) {}

    // The password gate for a request that presents credentials; while the peer must wait,
    // 429 without looking at them. The check runs under the lock, so that parallel attempts
    // of one peer are counted one after another.
    std::optional<Response> check(const Request& request, std::string_view password) {
        using std::chrono::ceil;
        using std::chrono::seconds;
        std::lock_guard lock(mutex_);
        auto now = throttle_.now();
        auto found = peers_.find(request.peer);
        if (found != peers_.end() && now < found->second.blocked_until) {
            return too_many_failures(ceil<seconds>(found->second.blocked_until - now));
        }
        std::optional<Response> refused = web_password_gate(request, password);
        if (!refused) {
            if (found != peers_.end()) peers_.erase(found);
            return std::nullopt;
        }
        if (peers_.size() >= kPruneAbove) prune(now);
        Peer& peer = peers_[request.peer];
        if (peer.strikes > 0 && now >= peer.blocked_until + throttle_.window) peer = Peer{};
        while (!peer.failures.empty() && now - peer.failures.front() >= throttle_.window) peer.failures.pop_front();
        peer.failures.push_back(now);
        if (peer.strikes == 0 && peer.failures.size() <= static_cast<std::size_t>(throttle_.free_failures)) {
            return refused;
        }
        std::chrono::seconds wait = throttle_.first_wait;
        for (int i = 0; i < peer.strikes && wait < throttle_.longest_wait; ++i) wait *= 2;
        wait = std::min(wait, throttle_.longest_wait);
        ++peer.strikes;
        peer.failures.clear();
        peer.blocked_until = now + wait;
        if (!peer.warned) {
            peer.warned = true;
            logger()->warn("Too many failed password attempts from {}; its further attempts are slowed", request.peer);
        }
        return too_many_failures(wait);
    }

private:
    static constexpr std::size_t kPruneAbove = 4096;
    using Clock = std::chrono::steady_clock;
    struct Peer {
        std::deque<Clock::time_point> failures;  // within the window, before the first wait
        int strikes = 0;                         // waits earned so far
        Clock::time_point blocked_until{};
        bool warned = false;
    };

    // Drops the peers that have nothing left to count against them.
    void prune(Clock::time_point now) {
        std::erase_if(peers_, [&](const auto& entry) {
            const Peer& p = entry.second;
            if (p.strikes > 0) return now >= p.blocked_until + throttle_.window;
            return p.failures.empty() || now - p.failures.back() >= throttle_.window;
        });
    }

    static std::shared_ptr<spdlog::logger> logger() { return log::get("tarvenix::web::gate"); }

    const GuessThrottle throttle_;
    std::mutex mutex_;  // guards peers_
    std::unordered_map<std::string, Peer> peers_;
};

}  // namespace

bool is_loopback_peer(std::string_view peer) {
    std::string text(peer);
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Response cors_layer(Request& request, const Handler& next) {
    Response r;
    if (request.method == "OPTIONS") {
        r.set_header("Access-Control-Allow-Origin", "*");
        r.set_header("Access-Control-Allow-Methods", "*");
        r.set_header("Access-Control-Allow-Headers", "*");
        r.admitted = false;
    } else {
        r = next(request);
        r.set_header("Access-Control-Allow-Origin", "*");
        r.set_header("Access-Control-Expose-Headers", "*");
    }
    r.headers.push_back({"Vary", std::string(kVary)});
    return r;
}

std::optional<Response> refuse_unsafe(const Request& request, bool password_set) {
    if (request.path == kWhatsAppWebhookPath) return std::nullopt;
    auto host = request.header("Host");
    if (!password_set) {
        if (!is_loopback_peer(request.peer)) return forbidden(kNetworkAccessDisabled);
        auto authority = host ? parse_authority(ascii::trim_blanks(*host)) : std::nullopt;
        if (!authority || !is_local_host(*authority)) return forbidden("Host not allowed. Access denied.");
    }
    if (auto origin = request.header("Origin"); origin && !same_origin(ascii::trim_blanks(*origin), host)) {
        return forbidden("Cross-origin request refused. Access denied.");
    }
    return std::nullopt;
}

std::optional<Response> web_password_gate(const Request& request, std::string_view password) {
    if (request.path == kWhatsAppWebhookPath || password.empty()) return std::nullopt;
    auto authorization = request.header("Authorization");
    if (!authorization) return challenge();
    auto given = basic_password(*authorization);
    bool ok = given && crypto::same_secret(*given, password);
    if (given) sodium_memzero(given->data(), given->size());
    if (!ok) return challenge();
    return std::nullopt;
}

Handler guarded(config::SharedConfigPtr config, Handler routes, GuessThrottle throttle) {
    auto guesses = std::make_shared<Guesses>(std::move(throttle));
    return [config = std::move(config), routes = std::move(routes), guesses](Request& request) {
        return cors_layer(request, [&](Request& r) {
            std::string password = config->read([](const config::Config& c) { return c.web_password.value_or(""); });
            std::optional<Response> refused = refuse_unsafe(r, !password.empty());
            // Only presented credentials count: a request without them learns nothing.
            if (!refused) {
                bool presented = !password.empty() && r.path != kWhatsAppWebhookPath && r.header("Authorization");
                refused = presented ? guesses->check(r, password) : web_password_gate(r, password);
            }
            sodium_memzero(password.data(), password.size());
            if (refused) {
                refused->admitted = false;
                return std::move(*refused);
            }
            return routes(r);
        });
    };
}

}  // namespace tarvenix::web
