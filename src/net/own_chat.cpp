/*
 * Turns an OwnChatPost into one HTTP POST to the loopback port and returns what the server
 * answered. send_own_chat does the work; post_own_chat calls it and keeps only the status. The
 * per-process credential and the optional password travel in separate headers, each left out when
 * empty.
 */
#include "net/own_chat.h"

#include <sodium.h>

#include <array>
#include <nlohmann/json.hpp>

namespace tarvenix::net {
namespace {

std::string basic_credentials(std::string_view password) {
    std::string pair = "tarvenix:" + std::string(password);
    // The macro counts the closing NUL: password "abc" makes a 12-byte pair, so 17 bytes here, and
    // the cut at the NUL below leaves 16.
    std::string encoded(sodium_base64_ENCODED_LEN(pair.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(pair.data()), pair.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    sodium_memzero(pair.data(), pair.size());
    encoded.resize(encoded.find('\0'));
    return "Basic " + encoded;
}

}  // namespace

const std::string& own_request_credential() {
    // Initialised once even when threads race here; if sodium_init fails, the empty string stays
    // for the life of the process.
    static const std::string credential = [] {
        if (sodium_init() < 0) return std::string();
        std::array<unsigned char, 32> bytes;
        randombytes_buf(bytes.data(), bytes.size());
        std::string hex(bytes.size() * 2 + 1, '\0');
        sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
        sodium_memzero(bytes.data(), bytes.size());
        hex.pop_back();
        return hex;
    }();
    return credential;
}

HttpResult<int> post_own_chat(const OwnChatPost& post) {
    auto response = send_own_chat(post);
    if (!response) return std::unexpected(response.error());
    return response->status;
}

HttpResult<Response> send_own_chat(const OwnChatPost& post) {
    std::uint16_t port = post.server ? post.server->get() : 0;
    if (port == 0) {
        return std::unexpected(HttpError{HttpError::Kind::Connect, "The web server is not running in this process"});
    }
    nlohmann::json body = {{"agent", post.agent}, {"message", post.message}};
    // The replace handler turns invalid UTF-8 in agent or message into U+FFFD, where the default
    // one would throw.
    auto request = Request::post_json("http://127.0.0.1:" + std::to_string(port) + "/api/chat",
                                      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (const std::string& own = own_request_credential(); !own.empty())
        request.header(std::string(kOwnRequestHeader), own);
    if (post.password && !post.password->empty()) request.header("Authorization", basic_credentials(*post.password));
    ClientOptions options;
    options.total_timeout = post.timeout;
    HttpClient client(options);
    return client.send(request);
}

}  // namespace tarvenix::net
