/*
 * Gives out a stored secret only after a chain of checks, each of which ends the call with an
 * error: the name argument, the caller's name from the input, the stored row, then the permission.
 * The value is deciphered last, so a refused call does not reach db::reveal.
 */
#include "tools/builtin/credential_tool.h"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "config/agent_name.h"
#include "db/credentials.h"
#include "json/record.h"
#include "tools/agent_context.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {
namespace {

// What the command line and the operator's routes write as the creator.
constexpr std::string_view kOperator = "User";

// A list that cannot be parsed does not refuse by itself: the check goes on to the creator, so an
// agent keeps access to its own credential. Names are compared exactly, so "alpha" in the list
// does not admit "Alpha".
bool permitted(const db::Credential& credential, std::string_view agent) {
    auto list = json::parse<std::vector<std::string>>(credential.permitted_agents);
    if (list) {
        if (std::find(list->begin(), list->end(), "*") != list->end()) return true;
        if (std::find(list->begin(), list->end(), agent) != list->end()) return true;
    }
    // Without the first test, a caller named "User" would count as the creator of the operator's
    // credentials.
    return credential.created_by != kOperator && credential.created_by == agent;
}

}  // namespace

nlohmann::json RetrieveCredentialTool::parameters() const {
    return schema::object(
        {{"name", schema::property("string", "The exact uppercase name of the credential to fetch.")}}, {"name"});
}

Result<std::string> RetrieveCredentialTool::execute(nlohmann::json input) const {
    auto name = required_string(input, "name");
    if (!name) return fail(name.error());
    // No default caller here: "Alpha" by default would hand Alpha's secrets to any caller
    // that the runtime did not name.
    const nlohmann::json* caller = argument(input, kAgentContextKey);
    if (!caller || !caller->is_string()) return fail(std::string(kUnknownCaller));
    auto agent = config::validate_agent_name(caller->get<std::string>());
    if (!agent) return fail(agent.error());

    auto credential = db::get_credential_by_name(*name);
    if (!credential) return fail(credential.error());
    if (!*credential) return fail(fmt::format("Credential '{}' not found", *name));
    if (!permitted(**credential, *agent)) {
        return fail(
            fmt::format("Access Denied: Agent '{}' does not have permission to access credential '{}'", *agent, *name));
    }
    return db::reveal(**credential);
}

}  // namespace tarvenix::tools
