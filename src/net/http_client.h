// Outbound HTTP(S) for every subsystem: one client object per user, shared by any number of
// threads, pooling its connections. Requests block the calling thread. The client never takes
// a proxy from the environment (without one of its own it uses the process proxy of
// net/proxy.h), follows no redirect unless asked, speaks only http and https, and no error
// text it makes shows an address's query or user information.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvenix::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The largest body HttpClient::send keeps; a longer one fails the call.
inline constexpr size_t kMaxResponseBody = size_t{64} << 20;

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds total_timeout{0};  // whole request; 0 = none
    // Abort when no byte moves for this long (for streams, in place of a total time-out);
    // checked about once a second; 0 = none.
    std::chrono::milliseconds idle_timeout{0};
    bool follow_redirects = false;
    int max_redirects = 10;
    std::string proxy;     // "http://host:port"; empty = the process proxy, if any
    std::string no_proxy;  // comma-separated hosts that bypass `proxy`
    std::string user_agent;
    std::string ca_file;                 // a PEM file of the certificates to trust; empty = the system's
    size_t max_body = kMaxResponseBody;  // bytes send() accepts; stream() has no such limit
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Per-request replacements of the client's time-outs.
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<std::chrono::milliseconds> idle_timeout;

    static Request get(std::string url);
    // POST with "Content-Type: application/json".
    static Request post_json(std::string url, std::string json_text);
    // POST with an application/x-www-form-urlencoded body.
    static Request post_form(std::string url, const Headers& fields);
    Request& header(std::string name, std::string value);
};

struct Response {
    int status = 0;
    Headers headers;  // names in lower case, in the order received
    std::string body;

    // The first value of header `name` (any case).
    std::optional<std::string> header(std::string_view name) const;
    // The Content-Type value, or the empty text.
    std::string content_type() const;
};

struct HttpError {
    enum class Kind {
        InvalidRequest,  // the address or a header could not be used; nothing was sent
        Connect,         // name resolution, connection or TLS failure
        Timeout,
        Aborted,   // a callback stopped the request before the response head
        Transfer,  // any other failure while sending or receiving
    };
    Kind kind = Kind::Transfer;
    std::string message;
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

// Once a caller has all it wants of a body, the rest is still read (and dropped) so that the
// connection can carry the next request, but no more than this much for no longer than this;
// past either bound the transfer is aborted and its connection closed.
inline constexpr size_t kMaxDrainBytes = size_t{64} << 10;
inline constexpr std::chrono::milliseconds kMaxDrainTime{250};

// Callbacks of a streamed request. Each may be empty; returning false stops the transfer.
struct StreamCallbacks {
    // Once, when the final response head is complete and before any body byte.
    std::function<bool(const Response& head)> on_head;
    // Every piece of the body as it arrives.
    std::function<bool(std::string_view data)> on_data;
    // Polled about once a second, also while nothing arrives.
    std::function<bool()> keep_going;
    // Asked when on_data has returned false: true when the caller stopped because it has the
    // whole answer, not to give up. The rest of the body is then drained within kMaxDrainBytes
    // and kMaxDrainTime instead of aborting at once; on_data sees none of it. keep_going still
    // stops the drain at once.
    std::function<bool()> has_all;
};

class HttpClient {
public:
    explicit HttpClient(ClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const ClientOptions& options() const { return options_; }

    // Sends the request and reads the whole body. Any status is a success here; a body longer
    // than options().max_body aborts the transfer and fails ("Response body exceeds 64 MiB").
    HttpResult<Response> send(const Request& request) const;

    // Sends the request and hands the body to `callbacks` instead of keeping it. The result
    // is the head (status and headers, no body); a request that a callback stopped after the
    // head still succeeds.
    HttpResult<Response> stream(const Request& request, const StreamCallbacks& callbacks) const;

private:
    struct Shared;
    ClientOptions options_;
    std::unique_ptr<Shared> shared_;  // the pooled connections, DNS and TLS sessions
};

// The address without user information, query and fragment, for error texts and logs.
std::string redact_url(std::string_view url);

// The host of an absolute address, in lower case; none when the address does not parse.
std::optional<std::string> url_host(std::string_view url);

// Every byte but ALPHA, DIGIT, "-", ".", "_" and "~" as %XX: one path segment or query value.
std::string percent_encode(std::string_view text);

// application/x-www-form-urlencoded.
std::string form_encode(const Headers& fields);

// "401 Unauthorized"; an unregistered code gives "599 <unknown status code>".
std::string status_text(int status);

// The media type of a Content-Type value in lower case, without parameters.
std::string media_type(std::string_view content_type);

// A body as UTF-8 text, decoded from the character set its Content-Type names (UTF-8 when
// none or an unknown one); malformed sequences become U+FFFD.
std::string decode_text(std::string_view body, std::string_view content_type);

}  // namespace tarvenix::net
