/*
 * Builds the list of tools for the browser from two sources: a table fixed at compile time and the
 * rows of the custom tool store. tool_catalogue reads the store on each call and caches nothing,
 * so a saved or deleted tool shows in the next answer. Every entry carries a type, "built_in" or
 * "custom", which tells the two apart even if a reader merges the lists. The handler only wraps
 * the result as a response.
 */
#include "web/routes/tool_catalogue.h"

#include <string_view>
#include <utility>

#include "common/log.h"
#include "db/custom_tools.h"
#include "tools/builtin_names.h"

namespace tarvenix::web {
namespace {

using Json = nlohmann::json;
namespace builtin = tools::builtin;

// The loop in tool_catalogue unpacks entries by position, so swapping these two fields would swap
// the texts without a compile error.
struct CatalogueEntry {
    std::string_view name;
    std::string_view description;
};

// A fixed subset of the built-in tools, with texts of their own: a new tool of
// builtin::kAll is not listed here unless this list is meant to change.
constexpr CatalogueEntry kBuiltIn[] = {
    {builtin::kCalculator.name, "Perform mathematical calculations. Input schema: expression (string)."},
    {builtin::kWebSearch.name, "Search the web for current events or general information."},
    {builtin::kShell.name, "Execute a terminal shell command."},
    {builtin::kFileRead.name, "Read content from files."},
    {builtin::kFileWrite.name, "Create or write content to files."},
    {builtin::kGitOperations.name, "Perform common Git tasks."},
    {builtin::kBrowser.name, "Browse websites or extract page contents."},
    {builtin::kHttpRequest.name, "Make raw HTTP requests."},
    {builtin::kSaveAgentScript.name, "Save code scripts in agent scripting folder."},
    {builtin::kRunAgentScript.name, "Execute a saved script in agent folder."},
    {builtin::kRetrieveCredential.name, "Access your decrypted credentials by name."},
};

}  // namespace

Json tool_catalogue() {
    Json built_in = Json::array();
    for (const auto& [name, description] : kBuiltIn) {
        built_in.push_back(Json{{"name", name}, {"description", description}, {"type", "built_in"}});
    }
    // Stays an empty array, not null, when there are no rows or the read fails, so readers can
    // loop over it either way.
    Json custom = Json::array();
    // A failed read shows no custom tools rather than an error: the built-in list still helps.
    if (auto rows = db::list_custom_tools(); !rows) {
        log::get("tarvenix::web")->warn("Failed to read the custom tools: {}", rows.error().message());
    } else {
        for (const auto& t : *rows) {
            // Disabled tools are listed too, with is_enabled false; nothing is filtered here.
            custom.push_back(Json{{"id", t.id},
                                  {"name", t.name},
                                  {"description", t.description},
                                  {"parameters_json", t.parameters_json},
                                  {"script_path", t.script_path},
                                  {"created_by", t.created_by},
                                  {"is_enabled", t.enabled()},
                                  {"type", "custom"}});
        }
    }
    return Json{{"built_in", std::move(built_in)}, {"custom", std::move(custom)}};
}

Response list_tools_handler(const AppState&, RouteInput&) {
    return Response::from(write_json_answer(tool_catalogue()));
}

}  // namespace tarvenix::web
