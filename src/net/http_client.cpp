/*
 * Sends blocking HTTP requests through libcurl and turns addresses, form fields and bodies into
 * text. stream() checks the address and headers, borrows a handle from the client's pool, sets its
 * options and lets run_transfer drive it; curl then calls on_header_line, on_body and on_progress,
 * which record what happened in one Transfer on the caller's stack. send() is stream() with a
 * callback that collects the body. Threads using one client meet in Shared, where one mutex guards
 * the pool and others guard the DNS and TLS data. share_of must run before take, since it sets the
 * library pointer that take uses.
 */
#include "net/http_client.h"

#include <linux/close_range.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/byte_size.h"
#include "common/http_syntax.h"
#include "common/utf8.h"
#include "net/curl_library.h"
#include "net/proxy.h"

namespace tarvenix::net {
namespace {

// Without the line end, and the blanks before it, that curl leaves on header lines and errors.
std::string_view without_line_end(std::string_view s) { return s.substr(0, s.find_last_not_of(" \t\r\n") + 1); }

// The address passes through redact_url here, but `detail` is used as given: text that may quote
// the address has to go through scrub first.
HttpError make_error(HttpError::Kind kind, std::string_view url, std::string_view detail) {
    return {kind, fmt::format("error sending request for url ({}): {}", redact_url(url), detail)};
}

void erase_all(std::string& text, std::string_view part) {
    if (part.empty()) return;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

// Removes from a curl message every part of `url` that redact_url hides, with its marker
// ("?", "#" or "@") so that only that text goes.
std::string scrub(std::string text, std::string_view url) {
    auto tail = url.find_first_of("?#");
    if (tail != std::string_view::npos) {
        auto hash = url.find('#', tail);
        erase_all(text, url.substr(tail));
        if (hash != std::string_view::npos) {
            erase_all(text, url.substr(tail, hash - tail));
            erase_all(text, url.substr(hash));
        }
    }
    auto scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        auto start = scheme + 3;
        auto authority = url.substr(start, url.find_first_of("/?#", start) - start);
        // The last "@" ends the user information, so a password that itself contains one goes
        // completely: "u:p@x@h" loses "u:p@x@".
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) erase_all(text, authority.substr(0, at + 1));
    }
    return text;
}

// A connect time-out comes back from curl as CURLE_OPERATION_TIMEDOUT and so counts as Timeout,
// not Connect. An unusable ca_file shows up as Connect.
HttpError::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return HttpError::Kind::InvalidRequest;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE: return HttpError::Kind::Connect;
        case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::Timeout;
        default: return HttpError::Kind::Transfer;
    }
}

// Checks that the address is absolute http(s) before curl, which would guess a scheme, sees it.
std::optional<std::string> check_url(const CurlLibrary& c, const std::string& url) {
    // A thread sends to the same few addresses again and again: the last one that passed is
    // not parsed again.
    thread_local std::string passed;
    // `passed` starts out empty, so without the first test an empty address would match it on a
    // new thread and skip the check.
    if (!url.empty() && url == passed) return std::nullopt;
    CURLU* h = c.url();
    if (!h) return "out of memory";
    std::optional<std::string> problem;
    // With no flags curl_url_set guesses no scheme, so "example.com/x" is refused here; a scheme
    // curl knows but this client does not speak is caught by the comparison below.
    if (CURLUcode rc = c.url_set(h, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        problem = fmt::format("invalid address: {}", c.url_strerror(rc));
    } else {
        char* scheme = nullptr;
        if (c.url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
            std::string s = ascii::lowered(scheme);
            if (s != "http" && s != "https") problem = fmt::format("unsupported scheme \"{}\"", s);
        }
        c.free(scheme);
    }
    c.url_cleanup(h);
    // Only an address without a problem is remembered; a bad one is parsed again and gives its
    // message each time.
    if (!problem) passed = url;
    return problem;
}

// State of one transfer, reached from curl's callbacks.
struct Transfer {
    // Borrowed from the caller of stream(), which blocks until the transfer is over, so the
    // pointer stays valid for as long as curl can call back.
    const StreamCallbacks* callbacks = nullptr;
    // Has to agree with CURLOPT_FOLLOWLOCATION: on_header_line relies on it to tell a redirect
    // that curl will follow from one that is the final answer.
    bool follow_redirects = false;
    Response head;
    bool in_head = true;     // reading header lines of the current response
    bool head_done = false;  // on_head was called for the final response
    // Also set when the caller has the whole answer and the rest is drained, so it does not by
    // itself mean failure; stream() reads it together with head_done.
    bool stopped = false;    // a callback asked to stop
    std::chrono::milliseconds idle_timeout{0};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t moved = 0;  // bytes sent and received so far
    bool idle_expired = false;
    bool draining = false;  // the caller has all it wants; the rest of the body is dropped
    size_t drained = 0;
    std::chrono::steady_clock::time_point drain_until;
};

// head_done is set before the callback runs, so on_head is called once at most, and a false from
// it counts as a stop after the head: stream() then still returns the head as a success.
// Kind::Aborted is thus left to keep_going.
void finish_head(Transfer& t) {
    t.head_done = true;
    if (t.callbacks->on_head && !t.callbacks->on_head(t.head)) t.stopped = true;
}

// Called by curl with one header line at a time. Returning anything but the full size makes curl
// abort the transfer.
size_t on_header_line(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    size_t all = size * n;
    if (line.starts_with("HTTP/")) {
        // A new response (after 1xx or a followed redirect): start its head afresh.
        t.head = Response{};
        t.in_head = true;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            // Reads up to three digits after the first blank, whatever the protocol version:
            // "HTTP/2 204" gives 2, then 20, then 204. Without digits the status stays 0.
            for (char c : line.substr(sp + 1, 3)) {
                if (!std::isdigit(static_cast<unsigned char>(c))) break;
                t.head.status = t.head.status * 10 + (c - '0');
            }
        }
        return all;
    }
    line = ascii::trim_blanks(without_line_end(line));
    if (line.empty()) {
        // Trailers after a chunked body come through this callback too. A blank line outside a
        // head must not report the head a second time.
        if (!t.in_head) return all;
        t.in_head = false;
        int s = t.head.status;
        bool informational = s >= 100 && s < 200;
        // With redirects on, a 302 with a Location is held back, since curl goes on to the next
        // response and its status line resets the head. A 304 without a Location is final and is
        // reported.
        bool redirect = t.follow_redirects && s >= 300 && s < 400 && t.head.header("location").has_value();
        if (!informational && !redirect && !t.head_done) {
            finish_head(t);
            if (t.stopped) return 0;
        }
        return all;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        // Names are stored in lower case because Response::header compares them that way. Repeated
        // headers are kept as separate entries. A trailer lands here after on_head has run, so
        // only the head that stream() returns contains it.
        t.head.headers.emplace_back(ascii::lowered(ascii::trim_blanks(line.substr(0, colon))),
                                    std::string(ascii::trim_blanks(line.substr(colon + 1))));
    }
    return all;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t all = size * n;
    // on_head has to come before the first body byte, so a head that on_header_line held back is
    // reported now.
    if (!t.head_done) {
        finish_head(t);
        if (t.stopped) return 0;
    }
    if (t.draining) {
        t.drained += all;
        // Returning 0 aborts the transfer, which closes the connection. `stopped` and head_done
        // are already set by then, so stream() still reports success. The piece on which on_data
        // returned false is not counted in `drained`.
        return t.drained > kMaxDrainBytes ? 0 : all;
    }
    if (t.callbacks->on_data && !t.callbacks->on_data(std::string_view(data, all))) {
        t.stopped = true;
        // Without a has_all callback a false from on_data aborts at once, which is how send() ends
        // a body that is too long.
        if (!t.callbacks->has_all || !t.callbacks->has_all()) return 0;
        t.draining = true;
        t.drain_until = std::chrono::steady_clock::now() + kMaxDrainTime;
        // The piece is reported as consumed although the caller stopped: curl has to keep reading
        // to the end of the body before the connection can serve another request.
        return all;
    }
    // Time spent in the callback (a full queue) is the caller's, not the server's silence.
    t.last_activity = std::chrono::steady_clock::now();
    return all;
}

// curl calls this from within multi_perform, so run_transfer's wait of at most a second sets how
// late an idle time-out or a stop can be noticed. A return other than 0 aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& t = *static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    // Compared for any difference, not for growth, so counters that start again at a lower value
    // also count as activity.
    if (down + up != t.moved) {
        t.moved = down + up;
        t.last_activity = now;
    }
    if (t.idle_timeout.count() > 0 && now - t.last_activity >= t.idle_timeout) {
        t.idle_expired = true;
        return 1;
    }
    if (t.callbacks->keep_going && !t.callbacks->keep_going()) {
        t.stopped = true;
        return 1;
    }
    return 0;
}

// curl's sockets are made close-on-exec at once: a child the program starts meanwhile (a shell
// tool, a restart) must not hold a connection to the model server or anyone else.
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
    // The flag is part of the socket call itself: setting it afterwards would leave a moment in
    // which another thread's fork and exec could inherit the socket. A failure gives -1, which
    // curl takes as a bad socket.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// curl_easy_perform, with the wait cut short where a drain must end: a silent server gives no
// callback a chance to stop it. Removing an unfinished transfer closes its connection.
CURLcode run_transfer(const CurlLibrary& c, CURLM* multi, CURL* easy, Transfer& t, char* errbuf) {
    auto multi_failed = [&](CURLMcode mc) {
        // Keeps a message curl has already written. At most CURL_ERROR_SIZE - 1 characters are
        // stored, so the last zero of the buffer stays as its terminator.
        if (!errbuf[0]) fmt::format_to_n(errbuf, CURL_ERROR_SIZE - 1, "{}", c.multi_strerror(mc));
        return CURLE_FAILED_INIT;
    };
    if (CURLMcode mc = c.multi_add_handle(multi, easy); mc != CURLM_OK) return multi_failed(mc);
    std::optional<CURLcode> code;
    while (!code) {
        int running = 0;
        if (CURLMcode mc = c.multi_perform(multi, &running); mc != CURLM_OK) {
            code = multi_failed(mc);
            break;
        }
        int left = 0;
        while (CURLMsg* msg = c.multi_info_read(multi, &left)) {
            // The result is copied out at once, because the message belongs to the multi handle
            // and does not outlive the removal of the transfer.
            if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        }
        if (code) break;
        // The upper bound of one second keeps multi_perform, and with it on_progress, running
        // while the server is silent.
        auto wait = std::chrono::milliseconds(1000);
        if (t.draining) {
            auto now = std::chrono::steady_clock::now();
            if (now >= t.drain_until) {
                // The abort is made here without any callback. The drain began with `stopped` set,
                // so stream() returns the head as a success despite this code.
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            // Rounded up, so that with 0.4 ms left the wait is 1 ms; rounded down it would be 0
            // and the loop would spin until the deadline.
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(t.drain_until - now));
        }
        if (CURLMcode mc = c.multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr); mc != CURLM_OK) {
            code = multi_failed(mc);
        }
    }
    // The easy handle has to leave the multi handle before the pair goes back to the pool, because
    // the next request adds it again. Each way out of the loop has set `code`, so it can be read
    // below.
    c.multi_remove_handle(multi, easy);
    return *code;
}

// ICU's own substitute is U+001A for some character sets; a malformed sequence is U+FFFD.
void write_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* error) {
    // The reasons up to UCNV_IRREGULAR (unassigned, illegal, irregular) concern input bytes. For
    // those the error is cleared, which tells ICU that the sequence has been dealt with and
    // conversion goes on.
    if (reason > UCNV_IRREGULAR) return;  // reset, close or clone: nothing to write
    *error = U_ZERO_ERROR;
    static const UChar kReplacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, error);
}

}  // namespace

// DNS cache and TLS sessions shared by every request of one client, and a pool of idle
// transfer handles, each keeping its own open connections. Connections themselves are not
// put in the share: libcurl cannot share them safely between concurrent threads.
struct HttpClient::Shared {
    // A transfer and the multi handle that runs it; the multi handle holds the connections.
    struct Handle {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
    };

    ~Shared() {
        if (!curl) return;  // never used
        // Idle handles go before the share: curl_easy_reset leaves a handle attached to its share,
        // and libcurl refuses to free a share that is still in use. No request may be running at
        // this point, as its handle would be outside the pool.
        for (Handle& h : idle) destroy(h);
        curl->share_cleanup(share);
    }

    // The share, made at the first request: a client that sends nothing needs no libcurl.
    CURLSH* share_of(const CurlLibrary& c) {
        // Threads that send the first requests at the same moment wait here until one has built
        // the share. The pointer to the library may be kept because curl_library() hands out one
        // object for the whole process.
        std::call_once(made, [&] {
            curl = &c;
            share = c.share_init();
            c.share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
            c.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
            c.share_setopt(share, CURLSHOPT_USERDATA, this);
            c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        });
        return share;
    }

    // A handle with default options, reusing an idle one (and its connections) when there is
    // one; none when libcurl cannot make one. After share_of.
    std::optional<Handle> take() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                // The handle given back last is taken first, so the most recently used
                // connections, the likeliest to be still open, are tried first.
                Handle h = idle.back();
                idle.pop_back();
                // Clears the options of the previous request, among them pointers to its Transfer,
                // error buffer and header list, which no longer exist. Open connections live on in
                // the multi handle.
                curl->easy_reset(h.easy);
                return h;
            }
        }
        // Made outside the lock, so that creating a handle does not hold up other threads using
        // the pool.
        Handle h{curl->easy_init(), curl->multi_init()};
        // libcurl gives a multi handle a socket pair for its wake-ups that no option makes
        // close-on-exec: marked here, with anything else held without the flag (nothing should be).
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (h.easy && h.multi) return h;
        // Frees whichever of the two was made, as destroy skips a null one.
        destroy(h);
        return std::nullopt;
    }

    void give_back(Handle h) {
        {
            std::lock_guard lock(pool_mutex);
            // Bounds what is kept, not what runs: with 12 requests at once there are 12 handles,
            // and once they finish 8 stay and 4 are destroyed with their connections.
            if (idle.size() < kMaxIdle) {
                idle.push_back(h);
                return;
            }
        }
        destroy(h);
    }

    void destroy(Handle h) const {
        if (h.easy) curl->easy_cleanup(h.easy);
        if (h.multi) curl->multi_cleanup(h.multi);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        // curl passes the kind of data it is about to touch, so DNS lookups and TLS sessions do
        // not wait for each other. unlock has to compute the same index.
        static_cast<Shared*>(user)->mutexes[static_cast<size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->mutexes[static_cast<size_t>(data) % kLocks].unlock();
    }

    static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
    static constexpr size_t kMaxIdle = 8;
    std::once_flag made;                // sets curl and share
    const CurlLibrary* curl = nullptr;  // none until the first request
    CURLSH* share = nullptr;
    std::array<std::mutex, kLocks> mutexes;  // one per kind of shared data, taken by curl
    std::mutex pool_mutex;                   // guards idle
    std::vector<Handle> idle;
};

// Shared is made here but loads nothing; libcurl comes with the first request. It is held by
// pointer, so the const methods send and stream can still change the pool.
HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}

// Defined here because Shared is an incomplete type in the header, and unique_ptr needs the full
// type to delete it.
HttpClient::~HttpClient() = default;

HttpResult<Response> HttpClient::send(const Request& request) const {
    std::string body;
    bool too_long = false;
    StreamCallbacks collect;
    collect.on_data = [&](std::string_view data) {
        // body.size() never exceeds max_body, so the subtraction cannot wrap, while adding the two
        // sizes could. With a limit of 10 and 8 bytes held, a piece of 3 is refused and a piece of
        // 2 still fits.
        if (data.size() > options_.max_body - body.size()) {
            too_long = true;
            return false;
        }
        body.append(data);
        return true;
    };
    auto head = stream(request, collect);
    // Tested before the result of stream(), which is a success here: the callback stopped the
    // transfer after the head.
    if (too_long) {
        return std::unexpected(make_error(HttpError::Kind::Transfer, request.url,
                                          "Response body exceeds " + byte_size_text(options_.max_body)));
    }
    if (!head) return head;
    head->body = std::move(body);
    return head;
}

HttpResult<Response> HttpClient::stream(const Request& request, const StreamCallbacks& callbacks) const {
    using Kind = HttpError::Kind;
    const auto& library = curl_library();
    if (!library) return std::unexpected(make_error(Kind::Transfer, request.url, library.error().message()));
    const CurlLibrary& c = *library;
    if (auto problem = check_url(c, request.url)) {
        return std::unexpected(make_error(Kind::InvalidRequest, request.url, *problem));
    }

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        // Names and values are checked before curl sees them, since curl sends header lines as it
        // gets them. Each early return from here on has to free the list built so far.
        if (!http_syntax::is_token(name)) {
            c.slist_free_all(headers);
            return std::unexpected(make_error(Kind::InvalidRequest, request.url,
                                              fmt::format("invalid header name \"{}\"", utf8::lossy(name))));
        }
        if (!http_syntax::is_header_value(value)) {
            c.slist_free_all(headers);
            // The value is not shown: it may be a key.
            return std::unexpected(
                make_error(Kind::InvalidRequest, request.url, fmt::format("invalid value for header \"{}\"", name)));
        }
        // curl drops "Name:" followed by blanks only; "Name;" is its way of sending such a
        // header, whose value HTTP reads without the surrounding blanks anyway: empty.
        bool blank = value.find_first_not_of(" \t\v\f") == std::string::npos;
        // A header "X-A" with an empty value becomes "X-A;", and with the value "1" it becomes
        // "X-A: 1".
        std::string line = blank ? name + ";" : name + ": " + value;
        headers = c.slist_append(headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip for large bodies.
    headers = c.slist_append(headers, "Expect:");
    // curl would label a body as a form: a body goes with the type its request names, or none.
    if (std::ranges::none_of(request.headers, [](const auto& h) { return ascii::iequals(h.first, "content-type"); })) {
        headers = c.slist_append(headers, "Content-Type:");
    }

    // Comes before take(), which reads the library pointer that share_of sets.
    CURLSH* share = shared_->share_of(c);
    auto handle = shared_->take();
    if (!handle) {
        c.slist_free_all(headers);
        return std::unexpected(make_error(Kind::Transfer, request.url, "could not create a transfer"));
    }
    CURL* easy = handle->easy;
    Transfer t;
    t.callbacks = &callbacks;
    t.follow_redirects = options_.follow_redirects;
    char errbuf[CURL_ERROR_SIZE] = {};

    // A value in the request wins even when it is 0, so one request can switch off a time-out that
    // the client sets.
    auto total = request.total_timeout.value_or(options_.total_timeout);
    auto idle = request.idle_timeout.value_or(options_.idle_timeout);

    c.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    c.easy_setopt(easy, CURLOPT_SHARE, share);
    // Keeps curl from using signals for its time-outs, which does not work in a program with
    // several threads.
    c.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec);
    c.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Applies to the targets of redirects, which check_url never sees.
    c.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Set explicitly so that curl never falls back to http_proxy, HTTPS_PROXY or NO_PROXY.
    std::string proxy = options_.proxy.empty() ? process_proxy_for(request.url) : options_.proxy;
    // Chosen once, for the address of the request; redirects that curl follows keep the same proxy
    // setting.
    c.easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    c.easy_setopt(easy, CURLOPT_NOPROXY, options_.no_proxy.c_str());
    // Otherwise the proxy's own "HTTP/1.1 200" answer to CONNECT would reach on_header_line, and
    // on_head would get it as the final response.
    c.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    c.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
    c.easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    c.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    c.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    if (!options_.user_agent.empty()) c.easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (!options_.ca_file.empty()) c.easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
    // curl keeps the pointer and does not copy the list, so it may be freed only after the
    // transfer. The same holds for errbuf and `t`.
    c.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    c.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    c.easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
    c.easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    c.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    c.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    t.idle_timeout = idle;
    // Progress calls are off by default in curl; without a reason to poll they stay off.
    if (callbacks.keep_going || idle.count() > 0) {
        c.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        c.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
        c.easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    }

    std::string method = request.method;
    std::ranges::transform(method, method.begin(), [](unsigned char c) { return std::toupper(c); });
    // A GET with a body takes the last branch: the body makes curl use its POST path, and
    // CURLOPT_CUSTOMREQUEST puts "GET" in the request line. A DELETE without a body gets only the
    // custom word. For HEAD a body in the request is not sent.
    if (method == "GET" && request.body.empty()) {
        c.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        c.easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST") c.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        // POST and PUT say "Content-Length: 0" when empty: servers may refuse them without.
        if (method == "POST" || method == "PUT" || !request.body.empty()) {
            // The explicit length lets a body contain zero bytes, since curl would otherwise
            // measure it as a C string. CURLOPT_POSTFIELDS does not copy: request.body has to stay
            // unchanged until the transfer ends.
            c.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            c.easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    CURLcode code = run_transfer(c, handle->multi, easy, t, errbuf);
    if (code == CURLE_OK && !t.head_done) finish_head(t);  // a response without a body
    shared_->give_back(*handle);
    c.slist_free_all(headers);

    // Checked first because curl only knows that a callback aborted, which kind_of would turn into
    // Transfer.
    if (t.idle_expired) {
        return std::unexpected(make_error(Kind::Timeout, request.url, fmt::format("no data for {} ms", idle.count())));
    }
    // A stop after the head is a success, whether it came from on_head, on_data or keep_going. A
    // real failure after the head, such as a lost connection, still ends as an error below.
    if (code == CURLE_OK || (t.stopped && t.head_done)) return std::move(t.head);
    if (t.stopped) return std::unexpected(make_error(Kind::Aborted, request.url, "request stopped"));
    std::string detail = errbuf[0] ? std::string(ascii::trim_blanks(without_line_end(errbuf))) : c.easy_strerror(code);
    // curl's own message may quote the address, so it is scrubbed before it is joined with the
    // redacted one.
    return std::unexpected(make_error(kind_of(code), request.url, scrub(std::move(detail), request.url)));
}

Request Request::get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

Request Request::post_json(std::string url, std::string json_text) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(json_text);
    return r;
}

Request Request::post_form(std::string url, const Headers& fields) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = form_encode(fields);
    return r;
}

Request& Request::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

std::optional<std::string> Response::header(std::string_view name) const {
    std::string want = ascii::lowered(name);
    for (const auto& [k, v] : headers) {
        // Compares with stored names as they are, so a Response filled by hand needs its header
        // names in lower case too.
        if (k == want) return v;
    }
    return std::nullopt;
}

std::string Response::content_type() const { return header("content-type").value_or(""); }

std::string redact_url(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    auto scheme = url.find("://");
    size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    auto end = url.find('/', start);
    auto authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::optional<std::string> url_host(std::string_view url) {
    const auto& library = curl_library();
    if (!library) return std::nullopt;
    const CurlLibrary& c = *library;
    CURLU* h = c.url();
    if (!h) return std::nullopt;
    std::optional<std::string> host;
    char* part = nullptr;
    // Copied into a string because curl needs a terminating zero, which a string_view does not
    // promise. `part` stays null when either call fails, and curl_free accepts null.
    if (c.url_set(h, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
        c.url_get(h, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = ascii::lowered(part);
    }
    c.free(part);
    c.url_cleanup(h);
    return host;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Taken as unsigned: a negative char is outside what isalnum accepts and would not print as
    // two hex digits. The two bytes of "é" in UTF-8 give "%C3%A9".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string form_encode(const Headers& fields) {
    // As percent_encode, with the blank written as "+".
    auto encode = [](std::string_view s) {
        std::string out;
        for (char c : s) out += c == ' ' ? std::string("+") : percent_encode(std::string_view(&c, 1));
        return out;
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        // After the first field the text holds at least "=", so the separator is right even for an
        // empty name and value. The field "a b" with value "1&2" gives "a+b=1%262".
        if (!out.empty()) out += '&';
        out += encode(name) + "=" + encode(value);
    }
    return out;
}

std::string status_text(int status) {
    static constexpr std::pair<int, std::string_view> kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : kReasons) {
        if (code == status) return fmt::format("{} {}", status, reason);
    }
    return fmt::format("{} <unknown status code>", status);
}

std::string media_type(std::string_view content_type) {
    // Without a ";" the find gives npos and the whole value is used; "Text/HTML; charset=x" gives
    // "text/html".
    return ascii::lowered(ascii::trim_blanks(content_type.substr(0, content_type.find(';'))));
}

std::string decode_text(std::string_view body, std::string_view content_type) {
    std::string charset;
    // Walks the parameters from one ";" to the next; if charset occurs twice, the last one counts.
    // For `text/html; charset="ISO-8859-1"` the quotes are dropped and "iso-8859-1" remains.
    for (size_t pos = content_type.find(';'); pos != std::string_view::npos;) {
        auto next = content_type.find(';', pos + 1);
        auto param =
            ascii::trim_blanks(content_type.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
        auto eq = param.find('=');
        if (eq != std::string_view::npos && ascii::lowered(ascii::trim_blanks(param.substr(0, eq))) == "charset") {
            auto value = ascii::trim_blanks(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            charset = ascii::lowered(value);
        }
        pos = next;
    }
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8::lossy(body);

    UErrorCode status = U_ZERO_ERROR;
    UConverter* from = ucnv_open(charset.c_str(), &status);
    if (U_FAILURE(status)) return utf8::lossy(body);
    // The ICU calls share `status` and do nothing once it holds a failure, so one check after the
    // conversion covers this call as well.
    ucnv_setToUCallBack(from, write_replacement, nullptr, nullptr, nullptr, &status);
    // Sized in UTF-16 units with room for characters that take two. Should it still be too small,
    // ICU reports an overflow, which is a failure, and the body is read as UTF-8 instead.
    std::u16string units(body.size() * 2 + 16, u'\0');
    int32_t n = ucnv_toUChars(from, units.data(), static_cast<int32_t>(units.size()), body.data(),
                              static_cast<int32_t>(body.size()), &status);
    ucnv_close(from);
    if (U_FAILURE(status)) return utf8::lossy(body);
    units.resize(static_cast<size_t>(n));
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair into one code point: D83D DE00 gives 10000 + F400 + 200 =
            // 1F600 in hex. The extra step of `i` skips the second half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form, so it is replaced like a
            // malformed sequence.
            cp = 0xFFFD;
        }
        utf8::append_code_point(out, cp);
    }
    return out;
}

}  // namespace tarvenix::net
