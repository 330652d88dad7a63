/*
 * Drives the layers that guarded puts in front of a route handler: CORS, the network, Host and
 * Origin checks, the password with its throttle, and the two ways past a wait, the program's own
 * header and the session cookie. Front wraps them around a counting route, so a test can tell from
 * routed or the body whether a request got through. The config is shared with the handler, which
 * lets a test change the password midway. Failed attempts add up within one Front, and the
 * throttle tests replace its clock so that waits end when the test says so.
 */
#include "web/gate.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "net/own_chat.h"
#include "support/log_capture.h"
#include "web_kit.h"

namespace tarvenix::web {
namespace {

using testing::make_request;

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

std::string basic(std::string_view credentials) {
    // The length macro counts the terminating NUL that sodium_bin2base64 writes, so the buffer is
    // one byte or more longer than the text.
    std::string out(sodium_base64_ENCODED_LEN(credentials.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(credentials.data()),
                      credentials.size(), sodium_base64_VARIANT_ORIGINAL);
    // Cut at the NUL, which would otherwise travel inside the header value.
    out.resize(out.find('\0'));
    return "Basic " + out;
}

// The front layers over routes that only count and say "routed".
struct Front {
    // Without a password the gate asks for none, and the network and Host checks take over. The
    // throttle moves into the handler, so a test can steer it afterwards only through what its now
    // function captured.
    explicit Front(std::optional<std::string> password = std::nullopt, GuessThrottle throttle = {}) {
        auto c = config::Config::default_config();
        c.web_password = std::move(password);
        config = config::make_shared_config(c);
        // The route lambda captures this, so a Front has to stay where it was built: a copy's
        // handler would still count into the original's routed.
        handler = guarded(
            config,
            [this](Request&) {
                ++routed;
                return Response::text(200, "routed");
            },
            std::move(throttle));
    }
    Response operator()(Request request) { return handler(request); }

    // The same object the handler holds; replacing its content here changes what the next request
    // is checked against.
    config::SharedConfigPtr config;
    Handler handler;
    int routed = 0;
};

// Compares the name exactly as spelled, so a header written "host" would stay.
Request without_host(Request r) {
    std::erase_if(r.headers, [](const Header& h) { return h.name == "Host"; });
    return r;
}

Request from(std::string peer, Request r) {
    r.peer = std::move(peer);
    return r;
}

TEST(Gate, LoopbackPeers) {
    struct Case {
        std::string_view peer;
        bool loopback;
    };
    for (auto [peer, loopback] : std::initializer_list<Case>{{"127.0.0.1", true},
                                                             {"127.255.3.4", true},
                                                             {"::1", true},
                                                             {"::ffff:127.0.0.1", true},
                                                             {"128.0.0.1", false},
                                                             {"10.0.0.1", false},
                                                             {"::ffff:10.0.0.1", false},
                                                             {"::2", false},
                                                             {"fe80::1", false},
                                                             {"", false},
                                                             {"localhost", false}}) {
        EXPECT_EQ(is_loopback_peer(peer), loopback) << peer;
    }
}

TEST(Gate, CorsAnswersPreflightsItselfAndMarksEveryAnswer) {
    // The password is set so that a preflight reaching the gate would come back as 401 instead of
    // 200.
    Front front("pw");
    // A preflight from another origin and another network needs no credentials.
    Response preflight = front(from("203.0.113.9", make_request("OPTIONS", "/api/chat",
                                                                {{"Host", "far.example"},
                                                                 {"Origin", "http://elsewhere.example"},
                                                                 {"Access-Control-Request-Method", "POST"}})));
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(front.routed, 0);
    for (auto name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"}) {
        EXPECT_EQ(preflight.header(name), "*") << name;
    }
    EXPECT_EQ(preflight.header("Vary"), kVary);
    // Browsers reject the wildcard origin on credentialed requests, so this header would not go
    // with the "*" above.
    EXPECT_EQ(preflight.header("Access-Control-Allow-Credentials"), std::nullopt);
    EXPECT_EQ(preflight.header("Access-Control-Max-Age"), std::nullopt);

    // Every other answer, a refusal included.
    for (Response out :
         {front(make_request("GET", "/", {{"Authorization", basic("u:pw")}})), front(make_request("GET", "/"))}) {
        // The list holds one routed answer and one 401. A refusal needs the headers too, or a page
        // on another origin could not read its status.
        EXPECT_EQ(out.header("Access-Control-Allow-Origin"), "*") << out.status;
        EXPECT_EQ(out.header("Access-Control-Expose-Headers"), "*") << out.status;
        EXPECT_EQ(out.header("Vary"), kVary) << out.status;
    }
}

TEST(Gate, PasswordGate) {
    Front front("s3cret");
    struct Case {
        std::string authorization;  // "" : none sent
        bool passes;
    };
    // The user name plays no part in the check, as the row with an empty one shows.
    const std::string right = basic("anyone:s3cret");
    // substr(6) cuts off "Basic " and keeps the base64 part, so the rows can vary the scheme's
    // case and the spaces around it. A longer password, a shorter one, credentials without a colon
    // and an empty password all fail. The rows share one Front and thus one throttle: with enough
    // wrong rows in succession the answer would become 429 instead of the 401 expected here.
    for (const auto& [authorization, passes] : std::initializer_list<Case>{
             {"", false},
             {right, true},
             {basic(":s3cret"), true},
             {"basic " + right.substr(6), true},
             {"BASIC   " + right.substr(6) + " ", true},
             {basic("Alpha:wrong"), false},
             {basic("Alpha:s3cret2"), false},
             {basic("Alpha:s3cre"), false},
             {basic("s3cret"), false},
             {basic("s3cret:"), false},
             {"Basic !!notbase64", false},
             {"Basic", false},
             {"Bearer s3cret", false},
             {"Bearer " + right.substr(6), false},
         }) {
        std::vector<Header> headers;
        // The empty row sends no header at all, which differs from sending an empty one.
        if (!authorization.empty()) headers.push_back({"Authorization", std::string(authorization)});
        Response out = front(make_request("GET", "/", headers));
        if (passes) {
            EXPECT_EQ(out.body, "routed") << authorization;
        } else {
            EXPECT_EQ(out.status, 401) << authorization;
            // This challenge is what makes a browser ask its user for the password.
            EXPECT_EQ(out.header("WWW-Authenticate"), "Basic realm=\"Tarvenix\"") << authorization;
            EXPECT_EQ(out.body, "") << authorization;
        }
    }
    // A password with a colon: only the first colon splits.
    Front colon("p:w");
    // The user is "u" and the password "p:w"; splitting at the last colon would compare just "w".
    EXPECT_EQ(colon(make_request("GET", "/", {{"Authorization", basic("u:p:w")}})).body, "routed");
}

TEST(Gate, PasswordIsReadForEveryRequest) {
    Front front;
    EXPECT_EQ(front(make_request("GET", "/")).status, 200);
    // Changes one field of a snapshot and puts the whole config back. The handler is not rebuilt,
    // so a password remembered from its construction would fail the checks below.
    auto set = [&](std::optional<std::string> pw) {
        auto c = front.config->snapshot();
        c.web_password = std::move(pw);
        front.config->replace(c);
    };
    set("first");
    EXPECT_EQ(front(make_request("GET", "/")).status, 401);
    EXPECT_EQ(front(make_request("GET", "/", {{"Authorization", basic("u:first")}})).status, 200);
    set("second");
    // The credentials that passed a moment ago must fail now, so an earlier success may not be
    // remembered for them.
    EXPECT_EQ(front(make_request("GET", "/", {{"Authorization", basic("u:first")}})).status, 401);
    EXPECT_EQ(front(make_request("GET", "/", {{"Authorization", basic("u:second")}})).status, 200);
    set("");
    // An empty password means the same as none: the request passes without credentials.
    EXPECT_EQ(front(make_request("GET", "/")).status, 200);
}

// A guesser on the LAN retries the moment each wait is over; its clock is the test's.
TEST(Gate, PasswordGuessingIsSlowedPerPeerAndTheRightPasswordPassesOnceTheWaitIsOver) {
    tarvenix::testing::LogCapture capture;
    // Shared by the test and the now function, whose copy of the pointer moves into the handler;
    // both see the same time when the test advances it.
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    Front front("s3cret", {.free_failures = 10,
                           .window = std::chrono::seconds(60),
                           .first_wait = std::chrono::seconds(1),
                           .longest_wait = std::chrono::seconds(600),
                           .now = [clock] { return *clock; }});
    // Builds a new request for the given peer each time, since the throttle keeps its count by
    // peer.
    auto attempt = [&](std::string peer, std::string_view password) {
        return front(
            from(std::move(peer), make_request("GET", "/", {{"Authorization", basic("u:" + std::string(password))}})));
    };
    const std::string guesser = "192.168.1.50";
    // With free_failures at 10, these ten are answered as plain wrong passwords. The clock stands
    // still, so all of them fall within the window.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt(guesser, "guess" + std::to_string(i)).status, 401) << i;

    // The eleventh failure is the first to start a wait, and it already gets the 429 itself.
    Response slowed = attempt(guesser, "guess10");
    EXPECT_EQ(slowed.status, 429);
    EXPECT_EQ(slowed.header("Retry-After"), "1");
    // While it waits even the right password is not looked at; other peers go on as before,
    // and so does a request without credentials.
    EXPECT_EQ(attempt(guesser, "s3cret").status, 429);
    EXPECT_EQ(attempt("192.168.1.60", "s3cret").status, 200);
    EXPECT_EQ(attempt("192.168.1.60", "wrong").status, 401);
    EXPECT_EQ(front(from(guesser, make_request("GET", "/"))).status, 401);

    // Each further failure waits twice as long, up to the longest wait; none is compared early.
    int routed_before = front.routed;
    // Each round steps the clock by exactly the wait announced, so an attempt at the very end of a
    // wait is compared again. The waits go 2, 4, 8 and so on to 512, then 600 in the tenth round
    // instead of 1024, and stay there for the other thirty.
    long wait = 1;
    for (int i = 0; i < 40; ++i) {
        *clock += std::chrono::seconds(wait);
        Response out = attempt(guesser, "again" + std::to_string(i));
        ASSERT_EQ(out.status, 429) << i;
        // A missing header becomes 0 and fails the comparison below; an empty string would make
        // stol throw.
        long next = std::stol(std::string(out.header("Retry-After").value_or("0")));
        EXPECT_EQ(next, std::min(wait * 2, 600L)) << i;
        // An attempt during the wait must not count as a failure. If it did, the wait would grow
        // between rounds and the next one would not find exactly the double.
        EXPECT_EQ(attempt(guesser, "s3cret").status, 429) << i;
        wait = next;
    }
    // Checked as a difference, because the other peer's right password was routed before the loop.
    EXPECT_EQ(front.routed, routed_before);

    // Once the wait is over, the right password passes at once and the count starts again.
    *clock += std::chrono::seconds(wait);
    EXPECT_EQ(attempt(guesser, "s3cret").body, "routed");
    // A plain 401 and not a 429 shows that the success cleared the earlier failures.
    EXPECT_EQ(attempt(guesser, "wrong").status, 401);

    // Said once, at the default level.
    int warnings = 0;
    // The eleventh guess and the forty rounds each set a wait, yet a single record may name the
    // peer; otherwise a guesser could fill the log.
    for (const auto& r : capture.records()) {
        if (r.level == spdlog::level::err && r.message.find(guesser) != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, 1) << capture.text();
    EXPECT_TRUE(capture.contains(spdlog::level::err,
                                 "Too many failed password attempts from 192.168.1.50; its "
                                 "further attempts are slowed"))
        << capture.text();
    // Neither the right password nor the guesses of the loop, which begin with "again", may reach
    // the log.
    EXPECT_EQ(capture.text().find("s3cret"), std::string::npos);
    EXPECT_EQ(capture.text().find("again"), std::string::npos);
}

// What a local guesser leaves its address: a wait. The program's own posts and a browser
// that passed the password before are not held back by it.
struct SlowedLoopback {
    // Three failures are free and the fourth starts the wait. Nothing here moves the clock, so the
    // wait lasts as long as the object unless a test advances it.
    explicit SlowedLoopback(std::string password = "s3cret")
        : front(password, {.free_failures = 3, .now = [clock = clock] { return *clock; }}) {
        for (int i = 0; i < 4; ++i)
            front(make_request("GET", "/", {{"Authorization", basic("u:guess" + std::to_string(i))}}));
        // Confirms the starting point: even the right password is held back, so whatever passes
        // later did so by another way.
        EXPECT_EQ(front(make_request("GET", "/", {{"Authorization", basic("u:" + password)}})).status, 429);
    }
    // Has to be declared before front: members are built in order of declaration, and the now
    // function given to front copies this pointer.
    std::shared_ptr<std::chrono::steady_clock::time_point> clock =
        std::make_shared<std::chrono::steady_clock::time_point>();
    Front front;
};

TEST(Gate, TheProgramsOwnRequestsPassFromLoopbackWithoutPasswordOrWait) {
    SlowedLoopback slowed;
    const std::string own = net::own_request_credential();
    ASSERT_EQ(own.size(), 64u);
    const std::string own_header(net::kOwnRequestHeader);
    struct Case {
        std::string_view label;
        Request request;
        bool routed;
    };
    // The wrong value is the real one shifted by one character, so it keeps the length of 64 and
    // must fail on its content. The last two rows carry the genuine credential and fail on the
    // peer and on the Host name, so holding the credential is not enough by itself.
    const std::vector<Case> cases = {
        {"own credential alone", make_request("POST", "/api/chat", {{own_header, own}}), true},
        // The password of another file goes along and is neither looked at nor counted.
        {"own credential and another password",
         make_request("POST", "/api/chat", {{own_header, own}, {"Authorization", basic("tarvenix:global")}}), true},
        {"::1", from("::1", make_request("POST", "/api/chat", {{"Host", "[::1]:1627"}, {own_header, own}})), true},
        {"another value", make_request("POST", "/api/chat", {{own_header, own.substr(1) + "0"}}), false},
        {"empty value", make_request("POST", "/api/chat", {{own_header, ""}}), false},
        {"from the LAN", from("192.168.1.5", make_request("POST", "/api/chat", {{own_header, own}})), false},
        {"a rebound name", make_request("POST", "/api/chat", {{"Host", "rebind.example"}, {own_header, own}}), false},
    };
    for (const Case& c : cases) {
        // One Front serves all rows, so each is judged by how much the count rises.
        int before = slowed.front.routed;
        Response out = slowed.front(c.request);
        EXPECT_EQ(slowed.front.routed - before, c.routed ? 1 : 0) << c.label << ": " << out.status;
    }
    // Without a password they pass as everything from loopback does.
    Front open;
    EXPECT_EQ(open(make_request("POST", "/api/chat", {{own_header, own}})).body, "routed");
}

TEST(Gate, ABrowserThatPassedThePasswordIsNotHeldBackByAGuesserOnItsAddress) {
    tarvenix::testing::LogCapture capture;
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    Front front("s3cret", {.free_failures = 3, .now = [clock] { return *clock; }});
    const std::string right = basic("operator:s3cret");

    Response first = front(make_request("GET", "/", {{"Authorization", right}}));
    // The rest is built on this answer's cookie, so the test stops here if the request did not
    // pass.
    ASSERT_EQ(first.body, "routed");
    std::string set_cookie(first.header("Set-Cookie").value_or(""));
    const std::string attributes = "; Path=/; HttpOnly; SameSite=Strict";
    ASSERT_TRUE(set_cookie.starts_with("tarvenix_session_1627=") && set_cookie.ends_with(attributes)) << set_cookie;
    // Drops the attributes, leaving the name=value form in which a browser sends a cookie back.
    const std::string pair = set_cookie.substr(0, set_cookie.size() - attributes.size());
    const std::string value = pair.substr(pair.find('=') + 1);
    EXPECT_EQ(value.size(), 64u);
    // The value must not show the password it stands for.
    EXPECT_EQ(value.find("s3cret"), std::string::npos);
    // Every browser of this process gets the same pass, and a presented one is not handed out again.
    EXPECT_EQ(front(make_request("GET", "/api/agents", {{"Authorization", right}})).header("Set-Cookie"), set_cookie);
    EXPECT_EQ(front(make_request("GET", "/", {{"Cookie", pair}, {"Authorization", right}})).header("Set-Cookie"),
              std::nullopt);

    // A local process guesses until the address waits.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(front(make_request("GET", "/", {{"Authorization", basic("u:guess")}})).status, 401);
    // The fourth failure passes the three free ones, so the address waits from here on.
    EXPECT_EQ(front(make_request("GET", "/", {{"Authorization", basic("u:guess")}})).status, 429);

    struct Case {
        std::string_view label;
        std::vector<Header> headers;
        int status;
    };
    // The pass is found between other cookies and is checked before the wait. A wrong pass changes
    // nothing: with a password it gets the 429 of the waiting address, and without one the 401 of
    // a request that brought no credentials. That last row cuts the real value to 63 characters,
    // so a matching beginning must not be enough.
    for (const auto& c : std::initializer_list<Case>{
             // A browser sends its Basic credentials along; the pass is what counts.
             {"pass and password", {{"Cookie", "theme=dark; " + pair + "; x=1"}, {"Authorization", right}}, 200},
             {"pass alone", {{"Cookie", pair}}, 200},
             // Whoever has not passed waits, even with the right password.
             {"password without pass", {{"Authorization", right}}, 429},
             {"guessed pass",
              {{"Cookie", "tarvenix_session_1627=" + std::string(64, '0')}, {"Authorization", right}},
              429},
             {"guessed pass alone", {{"Cookie", "tarvenix_session_1627=" + value.substr(0, 63)}}, 401},
         }) {
        Response out = front(make_request("GET", "/", c.headers));
        EXPECT_EQ(out.status, c.status) << c.label;
    }

    // A new password ends the pass; the next one that passes gets another.
    auto changed = front.config->snapshot();
    changed.web_password = "n3w";
    front.config->replace(changed);
    // Sent without a password, so the 401 shows that the old cookie no longer counts.
    EXPECT_EQ(front(make_request("GET", "/", {{"Cookie", pair}})).status, 401);
    *clock += std::chrono::seconds(600);
    // The clock was moved first so that the wait left by the guesses does not answer in place of
    // the new password.
    Response again = front(make_request("GET", "/", {{"Authorization", basic("u:n3w")}}));
    ASSERT_EQ(again.body, "routed");
    EXPECT_NE(again.header("Set-Cookie"), set_cookie);
    // The log must not hold the cookie's value either, since it opens the gate as the password
    // does.
    EXPECT_EQ(capture.text().find(value), std::string::npos);

    // Another process gets another pass for the same password.
    Front other("s3cret");
    // A second Front stands in for the other process. The differing cookie shows that the pass
    // does not follow from the password alone.
    EXPECT_NE(other(make_request("GET", "/", {{"Authorization", right}})).header("Set-Cookie"), set_cookie);
}

TEST(Gate, WebhookPassesEveryCheck) {
    for (std::optional<std::string> password : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
        Front front(password);
        for (std::string_view method : {"GET", "POST"}) {
            // Peer, Host and Origin are all foreign and no credentials are sent, so each of the
            // checks would have had a reason to refuse.
            Response out = front(from(
                "203.0.113.9", make_request(std::string(method), "/api/webhook/whatsapp",
                                            {{"Host", "tunnel.example"}, {"Origin", "http://elsewhere.example"}})));
            EXPECT_EQ(out.body, "routed") << method << " " << password.value_or("(none)");
        }
        // Only that exact path.
        Response other = front(from("203.0.113.9", make_request("POST", "/api/webhook/whatsapp/")));
        // Even one trailing slash puts the request back under the usual checks.
        EXPECT_NE(other.body, "routed");
    }
}

TEST(Gate, NetworkSafetyRefusals) {
    const std::string no_network(kNetworkAccessDisabled);
    // The headers of a WebSocket handshake. It is a GET, so the rows using it show that the Origin
    // check does not depend on the method.
    const std::vector<Header> upgrade = {{"Connection", "Upgrade"},
                                         {"Upgrade", "websocket"},
                                         {"Sec-WebSocket-Version", "13"},
                                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    auto with = [](std::vector<Header> a, std::vector<Header> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        std::string_view label;
        bool password;
        Request request;
        int status;
    };
    const std::vector<Case> cases = {
        // Without a password: loopback peers only, local Host names only.
        {"LAN peer", false, from("192.168.1.5", make_request("GET", "/")), 403},
        {"IPv6 peer", false, from("2001:db8::1", make_request("GET", "/")), 403},
        {"mapped LAN peer", false, from("::ffff:192.168.1.5", make_request("GET", "/")), 403},
        {"::1", false, from("::1", make_request("GET", "/", {{"Host", "[::1]:1627"}})), 200},
        {"mapped loopback", false, from("::ffff:127.0.0.1", make_request("GET", "/")), 200},
        {"127/8", false, from("127.9.9.9", make_request("GET", "/")), 200},
        {"foreign Host", false, make_request("GET", "/", {{"Host", "rebind.example:1627"}}), 403},
        {"Host ending in a loopback address", false, make_request("GET", "/", {{"Host", "127.0.0.1.evil.example"}}),
         403},
        {"no Host", false, without_host(make_request("GET", "/")), 403},
        {"localhost", false, make_request("GET", "/", {{"Host", "LocalHost:1627"}}), 200},
        {"IP literal Host", false, make_request("GET", "/", {{"Host", "192.168.1.5:1627"}}), 200},
        {"Host without port", false, make_request("GET", "/", {{"Host", "localhost"}}), 200},
        // With a password other networks and names may come in.
        {"LAN peer with password", true,
         from("192.168.1.5", make_request("GET", "/", {{"Host", "box.lan:1627"}, {"Authorization", basic("u:pw")}})),
         200},
        // ...but on loopback a name is a rebound one: its wrong passwords would make the
        // operator's own address wait.
        {"foreign Host on loopback with password", true,
         make_request("GET", "/", {{"Host", "rebind.example:1627"}, {"Authorization", basic("u:wrong")}}), 403},
        {"no Host on loopback with password", true, without_host(make_request("GET", "/")), 403},
        {"localhost on loopback with password", true,
         make_request("GET", "/", {{"Host", "localhost:1627"}, {"Authorization", basic("u:pw")}}), 200},
        // The Origin must be the request's own, with or without a password.
        {"foreign Origin on POST", false, make_request("POST", "/api/chat", {{"Origin", "http://evil.example"}}), 403},
        {"foreign Origin on the upgrade", false,
         make_request("GET", "/api/events/ws", with(upgrade, {{"Origin", "http://evil.example"}})), 403},
        {"foreign Origin with password", true,
         make_request("POST", "/api/chat", {{"Origin", "http://evil.example"}, {"Authorization", basic("u:pw")}}), 403},
        {"other port", false, make_request("POST", "/api/chat", {{"Origin", "http://127.0.0.1:1628"}}), 403},
        {"other scheme", false, make_request("POST", "/api/chat", {{"Origin", "https://127.0.0.1:1627"}}), 403},
        {"opaque Origin", false, make_request("POST", "/api/chat", {{"Origin", "null"}}), 403},
        {"same Origin", false, make_request("POST", "/api/chat", {{"Origin", "http://127.0.0.1:1627"}}), 200},
        {"same Origin on the upgrade", false,
         make_request("GET", "/api/events/ws", with(upgrade, {{"Origin", "http://127.0.0.1:1627"}})), 200},
        {"same Origin, default port", false,
         make_request("GET", "/", {{"Host", "localhost:80"}, {"Origin", "http://LOCALHOST"}}), 200},
    };
    for (const Case& c : cases) {
        // A new Front for each row, so that neither the count nor a failed password carries over
        // to the next.
        Front front(c.password ? std::optional<std::string>("pw") : std::nullopt);
        Response out = front(c.request);
        EXPECT_EQ(out.status, c.status) << c.label;
        if (c.status == 403) {
            // A refusal has to come before the route runs, not merely replace its answer.
            EXPECT_EQ(front.routed, 0) << c.label;
        }
        // The label decides this check: a row whose label ends in "peer" must be refused with the
        // network message. Renaming a row can add or drop the check without notice.
        if (c.label.ends_with("peer")) {
            EXPECT_EQ(out.body, no_network) << c.label;
        }
    }
}

}  // namespace
}  // namespace tarvenix::web
