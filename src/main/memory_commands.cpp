/*
 * Serves the memory subcommands from the terminal: the third word picks the action, and each
 * action opens Alpha's memory through one helper that pairs the file with an embedder. Listing and
 * clearing hand a storage failure back to the caller as the command's error, whereas adding prints
 * it and still ends normally. A missing or unknown subcommand prints the usage and opens no
 * memory.
 */
#include "main/memory_commands.h"

#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/shared_config.h"
#include "main/sources.h"
#include "memory/local_memory.h"
#include "memory/memory_file.h"
#include "models/universal_provider.h"

namespace tarvenix::main {
namespace {

// Alpha's memory with a model client over Alpha's configuration as its embedder.
std::shared_ptr<memory::LocalMemory> open_alpha_memory() {
    auto shared = config::make_shared_config(config::load_agent_config(config::kDefaultAgent));
    auto embedder = std::make_shared<models::UniversalProvider>(std::move(shared), database_provider_records());
    return memory::LocalMemory::open(memory::memory_file_path(config::kDefaultAgent), std::move(embedder));
}

Status list_memories() {
    auto entries = open_alpha_memory()->all_entries();  // newest first, ties in file order
    if (!entries) return fail(entries.error());
    if (entries->empty()) {
        std::cout << "Memory banks are empty.\n";
        return {};
    }
    std::cout << "Stored Memories (" << entries->size() << "):\n";
    for (const auto& e : *entries) {
        std::cout << "- [" << utf8::cut(e.id, 8) << "] (Timestamp: " << e.last_updated << "): " << e.content << "\n";
    }
    return {};
}

void add_memory(const std::vector<std::string>& words) {
    std::string fact;
    // The fact starts at the fourth word and is joined with single spaces: `tarvenix memory add
    // likes green tea` stores "likes green tea", with or without quotes around it.
    for (size_t i = 3; i < words.size(); ++i) fact += (i > 3 ? " " : "") + words[i];
    // The lambda folds an unreadable file and a failed store into one result, so both take the
    // same error message below.
    auto stored = [&]() -> Result<std::string> {
        // Adding to a broken file would put the operator's old content out of sight.
        auto memory = open_alpha_memory();
        if (auto usable = memory->readable(); !usable) return fail(usable.error());
        return memory->store(fact, nlohmann::json::object());
    }();
    if (stored) {
        std::cout << "Success: Memory injected with ID: " << *stored << "\n";
    } else {
        std::cout << "Error: Failed to inject memory: " << stored.error().message() << "\n";
    }
}

Status clear_memories() {
    if (auto saved = open_alpha_memory()->clear(); !saved) return fail(saved.error());
    std::cout << "Success: Memory banks wiped clean.\n";
    return {};
}

}  // namespace

Status run_memory(const std::vector<std::string>& words) {
    const std::string_view sub = words.size() > 2 ? std::string_view(words[2]) : "";
    if (sub == "list") return list_memories();
    if (sub == "clear") return clear_memories();
    if (sub == "add") {
        // Three words, as in `tarvenix memory add`, leave no fact to store.
        if (words.size() < 4) {
            std::cout << "Usage: tarvenix memory add <content>\n";
            return {};
        }
        add_memory(words);
        return {};
    }
    std::cout << "Usage: tarvenix memory [list|add <content>|clear]\n";
    return {};
}

}  // namespace tarvenix::main
