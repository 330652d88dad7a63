/*
 * Three tools share one course: check the required text, open the calling agent's memory through
 * open_tool_memory, do one operation on it, and word the result. The required text is checked
 * first, so a call without it fails before any configuration is loaded or memory opened. Nothing
 * is kept between calls in this code; each one builds its own embedder and memory object.
 */
#include "tools/builtin/memory_tools.h"

#include <memory>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "config/agent_name.h"
#include "config/config.h"
#include "config/shared_config.h"
#include "memory/local_memory.h"
#include "memory/memory_file.h"
#include "models/universal_provider.h"
#include "tools/agent_context.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {
namespace {

constexpr std::size_t kRecallLimit = 5;

// The caller's memory: `_agent_context` alone names it, and the name becomes a file name.
struct ToolMemory {
    // The validated name, kept beside the memory so that answers can say whose memory was used.
    std::string agent;
    std::shared_ptr<memory::LocalMemory> memory;
};

// Validation comes before everything else because the name then selects both the configuration and
// the memory file. A rejected name ends the call with neither of them touched.
Result<ToolMemory> open_tool_memory(const nlohmann::json& input) {
    auto agent = config::validate_agent_name(agent_from_context(input));
    if (!agent) return fail(agent.error());
    auto embedder =
        std::make_shared<models::UniversalProvider>(config::make_shared_config(config::load_agent_config(*agent)));
    auto memory = memory::LocalMemory::open(memory::memory_file_path(*agent), std::move(embedder));
    // The name is moved out only now, after the configuration and the file path have been derived
    // from it.
    return ToolMemory{std::move(*agent), std::move(memory)};
}

// Builds the shape common to all three tools: one required text under `key`, plus an `agent` text
// that may be left out.
nlohmann::json memory_schema(std::string_view key, std::string_view description, std::string_view agent_description) {
    return schema::object({{std::string(key), schema::property("string", description)},
                           {"agent", schema::property("string", agent_description)}},
                          {key});
}

constexpr std::string_view kAgentTarget = "Optional agent memory target (default is 'Alpha').";

}  // namespace

nlohmann::json MemoryStoreTool::parameters() const {
    return memory_schema("fact", "The fact to memorize.", kAgentTarget);
}

Result<std::string> MemoryStoreTool::execute(nlohmann::json input) const {
    auto fact = required_string(input, "fact", "Fact is required");
    if (!fact) return fail(fact.error());
    auto opened = open_tool_memory(input);
    if (!opened) return fail(opened.error());
    // The empty object means that no extra data from the input goes in with the fact. The id in
    // the answer comes from the store, not from the caller.
    auto id = opened->memory->store(*fact, nlohmann::json::object());
    if (!id) return fail(id.error());
    return fmt::format("Fact memorized for agent '{}' under ID: {}", opened->agent, *id);
}

nlohmann::json MemoryRecallTool::parameters() const {
    return memory_schema("query", "Search prompt to match facts.", kAgentTarget);
}

Result<std::string> MemoryRecallTool::execute(nlohmann::json input) const {
    auto query = required_string(input, "query", "Query is required");
    if (!query) return fail(query.error());
    auto opened = open_tool_memory(input);
    if (!opened) return fail(opened.error());
    auto entries = opened->memory->recall(*query, kRecallLimit);
    if (!entries) return fail(entries.error());
    // An empty result is a successful answer with its own wording, while a failed recall has
    // already returned as an error.
    if (entries->empty()) return std::string("No matching facts found in memory.");
    std::string out;
    for (size_t i = 0; i < entries->size(); ++i) {
        // Numbers start at 1 and follow the order recall gave. The bracketed id is the value
        // memory_forget needs, so it must stay in the line exactly as stored.
        out += fmt::format("{}. [{}] {}\n", i + 1, (*entries)[i].id, (*entries)[i].content);
    }
    return out;
}

nlohmann::json MemoryForgetTool::parameters() const {
    return memory_schema("id", "The exact memory ID to forget.", "Optional agent target (default is 'Alpha').");
}

Result<std::string> MemoryForgetTool::execute(nlohmann::json input) const {
    auto id = required_string(input, "id", "ID is required");
    if (!id) return fail(id.error());
    auto opened = open_tool_memory(input);
    if (!opened) return fail(opened.error());
    if (auto removed = opened->memory->remove(*id); !removed) return fail(removed.error());
    return fmt::format("Memory ID '{}' forgotten for agent '{}'.", *id, opened->agent);
}

}  // namespace tarvenix::tools
