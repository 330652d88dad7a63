/*
 * Sends one request through a client built for that call alone and decodes the raw body by the
 * answer's content type, without looking at the status.
 */
#include "tools/builtin/passthrough_http.h"

#include <chrono>

#include "net/http_client.h"

namespace tarvenix::tools {

Result<std::string> send_for_text(const net::Request& request) {
    net::ClientOptions options;
    // Set explicitly so that the default in ClientOptions does not apply; zero means no limit.
    options.connect_timeout = std::chrono::milliseconds(0);
    net::HttpClient client(options);
    auto response = client.send(request);
    if (!response) return fail(response.error().message);
    return net::decode_text(response->body, response->content_type());
}

}  // namespace tarvenix::tools
