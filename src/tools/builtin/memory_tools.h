// The memory tools: memory_store, memory_recall and memory_forget work on the calling agent's
// own memory file (data/memory_<agent>.json), whatever their `agent` argument says. Each call
// opens the memory with an embedder over that agent's own configuration.
#pragma once

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

// Stores the fact, or merges it into a nearly identical one; answers the id that holds it.
class MemoryStoreTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kMemoryStore.name; }
    std::string_view description() const override { return builtin::kMemoryStore.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kMemoryStore.requires_approval; }
    Result<std::string> execute(nlohmann::json input) const override;
};

// The five facts most like the query, best first, one numbered line each. Writes nothing.
class MemoryRecallTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kMemoryRecall.name; }
    std::string_view description() const override { return builtin::kMemoryRecall.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kMemoryRecall.requires_approval; }
    Result<std::string> execute(nlohmann::json input) const override;
};

// Removes every entry of the id and saves the memory, also when none matched.
class MemoryForgetTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kMemoryForget.name; }
    std::string_view description() const override { return builtin::kMemoryForget.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kMemoryForget.requires_approval; }
    Result<std::string> execute(nlohmann::json input) const override;
};

}  // namespace tarvenix::tools
