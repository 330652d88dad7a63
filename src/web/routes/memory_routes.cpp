/*
 * Implements the memory routes as thin pairs: the handlers with an agent in the path validate it
 * first, the others pass the default agent, and both call the same list, add, delete or clear
 * helper. Each helper opens the agent's store anew and stops at the first failure. Validation must
 * come before the helpers, because they build the file path from the name without checking it.
 */
#include "web/routes/memory_routes.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "config/agent_name.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/shared_config.h"
#include "memory/local_memory.h"
#include "memory/memory_file.h"
#include "models/universal_provider.h"
#include "web/responses.h"

namespace tarvenix::web {
namespace {

using Json = nlohmann::json;

// The agent's memory with the agent's own model client as its embedder.
Result<std::shared_ptr<memory::LocalMemory>> open_agent_memory(const AppState& state, std::string_view agent) {
    // Loaded on each request, so the embedder works with the agent's settings as they are now, not
    // with the shared config of the state.
    auto config = config::make_shared_config(config::load_agent_config(agent));
    auto embedder = std::make_shared<models::UniversalProvider>(std::move(config), state.provider_records);
    auto store = memory::LocalMemory::open(memory::memory_file_path(agent), std::move(embedder));
    // The store would take a broken file as empty and move it aside at the next save; these
    // routes leave it where it is for the operator to look at.
    if (auto usable = store->readable(); !usable) return fail(usable.error());
    return store;
}

// The add route uses this for its failures too, leaving the id unset, so its clients parse one
// shape whatever the outcome.
Response status_id_answer(std::string text, std::optional<std::string> id = std::nullopt, int status = 200) {
    return Response::from(write_json_answer(StatusIdResponse{std::move(text), std::move(id)}, status));
}

Response list_for(const AppState& state, std::string_view agent) {
    MemoriesResponse answer;
    // Failing to open the store and failing to read its entries both end in the default answer
    // with an empty list; the reason is not passed on.
    if (auto store = open_agent_memory(state, agent)) {
        if (auto entries = (*store)->all_entries()) answer.memories = std::move(*entries);
    }
    return Response::from(write_json_answer(answer));
}

Response add_for(const AppState& state, std::string_view agent, std::string_view content) {
    auto store = open_agent_memory(state, agent);
    if (!store) return status_id_answer("Failed to initialize memory adapter: " + store.error().message());
    // Stored as sent: the blank check alone trims.
    auto id = (*store)->store(content, Json::object());
    if (!id) return status_id_answer("Failed to add memory: " + id.error().message());
    return status_id_answer("Memory added", std::move(*id));
}

Response delete_for(const AppState& state, std::string_view agent, std::string_view id) {
    auto store = open_agent_memory(state, agent);
    if (!store) return status_answer("Failed to delete memory: " + store.error().message());
    // The id goes to the store as it came in the path; whether it is acceptable is left to the
    // store, whose error becomes the status text.
    if (auto removed = (*store)->remove(id); !removed) {
        return status_answer("Failed to delete memory: " + removed.error().message());
    }
    return status_answer("Memory deleted");
}

Response clear_for(const AppState& state, std::string_view agent) {
    auto store = open_agent_memory(state, agent);
    if (!store) return status_answer("Failed to clear memories: " + store.error().message());
    if (auto cleared = (*store)->clear(); !cleared) {
        return status_answer("Failed to clear memories: " + cleared.error().message());
    }
    return status_answer("All memories cleared");
}

// Returns a reference into the request, valid only while the input lives. The body must already
// hold an AddMemoryRequest; std::get throws std::bad_variant_access for another type.
const std::string& content_of(RouteInput& input) { return std::get<AddMemoryRequest>(input.body).content; }

}  // namespace

Response list_agent_memories_handler(const AppState& state, RouteInput& input) {
    auto name = config::validate_agent_name(input.param("agent_name"));
    // The one refusal here that uses an "error" key: the list answer has no status field to carry
    // the text.
    if (!name) return Response::from(write_json_answer(Json{{"error", name.error().message()}}, 400));
    return list_for(state, *name);
}

Response add_agent_memory_handler(const AppState& state, RouteInput& input) {
    auto name = config::validate_agent_name(input.param("agent_name"));
    if (!name) return status_id_answer(name.error().message(), std::nullopt, 400);
    const auto& content = content_of(input);
    // Trimming serves the test only: three spaces are refused before a store is opened, while " hi
    // " passes and keeps its spaces.
    if (unicode::trim(content).empty()) return status_id_answer("Content cannot be empty");
    return add_for(state, *name, content);
}

Response clear_agent_memory_handler(const AppState& state, RouteInput& input) {
    auto name = config::validate_agent_name(input.param("agent_name"));
    if (!name) return status_answer(name.error().message(), 400);
    return clear_for(state, *name);
}

Response delete_agent_memory_handler(const AppState& state, RouteInput& input) {
    auto name = config::validate_agent_name(input.param("agent_name"));
    if (!name) return status_answer(name.error().message(), 400);
    return delete_for(state, *name, input.param("id"));
}

// The default agent is a constant, so the handlers from here on need no name check and have no 400
// answer.
Response list_memories_handler(const AppState& state, RouteInput&) { return list_for(state, config::kDefaultAgent); }

Response add_memory_handler(const AppState& state, RouteInput& input) {
    const auto& content = content_of(input);
    if (unicode::trim(content).empty()) return status_id_answer("Content cannot be empty");
    return add_for(state, config::kDefaultAgent, content);
}

Response clear_memories_handler(const AppState& state, RouteInput&) { return clear_for(state, config::kDefaultAgent); }

Response delete_memory_handler(const AppState& state, RouteInput& input) {
    return delete_for(state, config::kDefaultAgent, input.param("id"));
}

}  // namespace tarvenix::web
