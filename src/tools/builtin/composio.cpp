/*
 * Turns a tool call into one JSON POST: the arguments are checked in turn, then the action becomes
 * the last path segment, the argument object the body and the key a header, and send_for_text
 * produces the answer.
 */
#include "tools/builtin/composio.h"

#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "net/http_client.h"
#include "tools/builtin/passthrough_http.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {
namespace {

// One path segment, whatever the action holds. "." and ".." would survive percent-encoding
// and be resolved away, so their dots are encoded too.
std::string action_segment(std::string_view action) {
    if (action == "." || action == "..") return action == "." ? "%2E" : "%2E%2E";
    // A slash is encoded as well, so "a/b" stays one segment, a%2Fb.
    return net::percent_encode(action);
}

}  // namespace

nlohmann::json ComposioTool::parameters() const {
    return schema::object({{"api_key", schema::property("string", "Your Composio API credentials key.")},
                           {"action", schema::property("string", "Composio action name (e.g. 'github_create_issue').")},
                           {"parameters", schema::property("object", "Action specific argument mappings.")}},
                          {"api_key", "action", "parameters"});
}

Result<std::string> ComposioTool::execute(nlohmann::json input) const {
    // The key comes with each call; the tool object itself keeps only the host.
    auto key = required_string(input, "api_key");
    if (!key) return fail(key.error());
    auto action = required_string(input, "action");
    if (!action) return fail(action.error());
    auto arguments = required_object(input, "parameters");
    if (!arguments) return fail(arguments.error());

    auto request =
        net::Request::post_json(host_ + "/v1/actions/" + action_segment(*action), tarvenix::json::dump(**arguments))
            .header("x-api-key", *key);
    return send_for_text(request);
}

}  // namespace tarvenix::tools
