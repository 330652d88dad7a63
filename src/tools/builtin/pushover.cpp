/*
 * Posts the message as JSON and streams the answer, so that the status can decide whether the body
 * is read at all. The head callback sets `accepted`, the data callback gathers an error body up to
 * the client's limit, and the code after the stream turns these flags into one of the possible
 * results.
 */
#include "tools/builtin/pushover.h"

#include <nlohmann/json.hpp>

#include "common/byte_size.h"
#include "json/writer.h"
#include "net/http_client.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {

nlohmann::json PushoverTool::parameters() const {
    return schema::object({{"user_key", schema::property("string")},
                           {"api_token", schema::property("string")},
                           {"message", schema::property("string")}},
                          {"user_key", "api_token", "message"});
}

Result<std::string> PushoverTool::execute(nlohmann::json input) const {
    auto user = required_string(input, "user_key");
    if (!user) return fail(user.error());
    auto token = required_string(input, "api_token");
    if (!token) return fail(token.error());
    auto message = required_string(input, "message");
    if (!message) return fail(message.error());

    nlohmann::json body = {{"message", *message}, {"token", *token}, {"user", *user}};
    // The path brings its own leading slash, so `host_` is expected without a trailing one.
    auto request = net::Request::post_json(host_ + "/1/messages.json", tarvenix::json::dump(body));

    net::ClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(0);
    net::HttpClient client(options);
    bool accepted = false;
    bool too_long = false;
    std::string answer;
    net::StreamCallbacks callbacks;
    // The body of an accepted push is of no interest: stop at the head.
    callbacks.on_head = [&](const net::Response& head) {
        accepted = head.status >= 200 && head.status <= 299;
        return !accepted;
    };
    callbacks.on_data = [&](std::string_view data) {
        // Written as a subtraction so that the sum cannot overflow. It cannot go below zero
        // either, since `answer` grows only by pieces that fit: with a limit of 10 and 8 bytes
        // held, a piece of 3 exceeds the 2 left and stops the stream, and none of it is appended.
        if (data.size() > client.options().max_body - answer.size()) {
            too_long = true;
            return false;
        }
        answer.append(data);
        return true;
    };
    auto head = client.stream(request, callbacks);
    if (!head) return fail(head.error().message);
    // The tests from here on rely on a stream stopped by a callback still returning its head; the
    // flags then tell why it ended.
    if (accepted) return std::string("Notification dispatched successfully.");
    if (too_long) {
        return fail("error sending request for url (" + net::redact_url(request.url) + "): Response body exceeds " +
                    byte_size_text(client.options().max_body));
    }
    return fail("Pushover alert failed: " + net::decode_text(answer, head->content_type()));
}

}  // namespace tarvenix::tools
