#include "web/gate.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "common/ascii.h"
#include "crypto/same_secret.h"
#include "net/own_chat.h"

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

// The value of the cookie `name` in the request's Cookie headers, or none.
std::optional<std::string_view> cookie(const Request& request, std::string_view name) {
    for (const Header& h : request.headers) {
        if (!ascii::iequals(h.name, "Cookie")) continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            size_t end = rest.find(';');
            std::string_view pair = ascii::trim_blanks(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            size_t equals = pair.find('=');
            if (equals != std::string_view::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
        }
    }
    return std::nullopt;
}

// A request of this program itself (net::send_own_chat): its credential, from loopback only.
bool is_own_request(const Request& request) {
    const std::string& own = net::own_request_credential();
    auto given = request.header(net::kOwnRequestHeader);
    return given && !own.empty() && is_loopback_peer(request.peer) && crypto::same_secret(*given, own);
}

// What a browser that passed the password presents instead: a keyed hash of the password
// under a key made at start, so it cannot be guessed, says nothing of the password and holds
// only while both stay. Empty when no key could be made: then there is no such pass.
class SessionPass {
public:
    SessionPass() {
        if (sodium_init() < 0) return;
        crypto_generichash_keygen(key_.data());
        ready_ = true;
    }
    ~SessionPass() { sodium_memzero(key_.data(), key_.size()); }

    std::string value(std::string_view password) const {
        if (!ready_) return {};
        std::array<unsigned char, 32> digest;
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(password.data()),
                           password.size(), key_.data(), key_.size());
        std::string hex(digest.size() * 2 + 1, '\0');
        sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
        hex.pop_back();
        return hex;
    }

    // "tarvenix_session_<port>", the port of the request's Host (80 when it names none): one
    // cookie per server a browser reaches on the same host.
    static std::string cookie_name(const Request& request) {
        auto host = request.header("Host");
        auto authority = host ? parse_authority(ascii::trim_blanks(*host)) : std::nullopt;
        unsigned port = authority && authority->port != 0 ? authority->port : 80;
        return "tarvenix_session_" + std::to_string(port);
    }

private:
    std::array<unsigned char, crypto_generichash_KEYBYTES> key_{};
    bool ready_ = false;
};

// The password gate behind its throttle, passed at once by the session pass: none when the
// request may go on, with `session` set to the pass's cookie when the password passed.
std::optional<Response> check_password(const Request& r, std::string_view password, GuessCounter& guesses,
                                       const SessionPass& pass, std::string& session) {
    std::string name = SessionPass::cookie_name(r);
    std::string expected = pass.value(password);
    auto presented = cookie(r, name);
    std::optional<Response> refused;
    if (expected.empty() || !presented || !crypto::same_secret(*presented, expected)) {
        // Only presented credentials count: a request without them learns nothing.
        auto verdict = r.header("Authorization")
                           ? guesses.guess(r.peer, [&] { return !web_password_gate(r, password); })
                           : GuessCounter::Verdict{};
        if (verdict.wait) {
            refused = too_many_guesses(*verdict.wait, "Too many failed password attempts. Try again later.");
        } else if (!verdict.right) {
            refused = challenge();
        } else if (!expected.empty()) {
            session = name + "=" + expected + "; Path=/; HttpOnly; SameSite=Strict";
        }
    }
    sodium_memzero(expected.data(), expected.size());
    return refused;
}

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
    bool loopback = is_loopback_peer(request.peer);
    if (!password_set && !loopback) return forbidden(kNetworkAccessDisabled);
    // With a password too: a rebound name would have the operator's browser spend the guesses
    // of its own address. Other networks reach the server by names of their own.
    if (!password_set || loopback) {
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
    auto guesses = std::make_shared<GuessCounter>(std::move(throttle), "password attempts");
    auto pass = std::make_shared<const SessionPass>();
    return [config = std::move(config), routes = std::move(routes), guesses, pass](Request& request) {
        return cors_layer(request, [&](Request& r) {
            std::string password = config->read([](const config::Config& c) { return c.web_password.value_or(""); });
            std::optional<Response> refused = refuse_unsafe(r, !password.empty());
            std::string session;  // a Set-Cookie value to hand out with the answer
            if (!refused && !password.empty() && r.path != kWhatsAppWebhookPath && !is_own_request(r)) {
                refused = check_password(r, password, *guesses, *pass, session);
            }
            sodium_memzero(password.data(), password.size());
            if (refused) {
                refused->admitted = false;
                return std::move(*refused);
            }
            Response answer = routes(r);
            if (!session.empty()) answer.headers.push_back({"Set-Cookie", std::move(session)});
            return answer;
        });
    };
}

}  // namespace tarvenix::web
