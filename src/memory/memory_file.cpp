#include "memory/memory_file.h"

#include "config/paths.h"

namespace tarvenix::memory {

json::Fields<MemoryEntry> json_fields(json::Tag<MemoryEntry>) {
    return {"MemoryEntry",
            {json::field("id", &MemoryEntry::id), json::field("content", &MemoryEntry::content),
             json::field("embedding", &MemoryEntry::embedding), json::field("metadata", &MemoryEntry::metadata),
             json::field("created_at", &MemoryEntry::created_at),
             json::field("last_updated", &MemoryEntry::last_updated),
             json::field("relevance_score", &MemoryEntry::relevance_score)}};
}

std::filesystem::path memory_file_path(std::string_view agent) {
    return config::data_dir() / ("memory_" + std::string(agent) + ".json");
}

Result<std::vector<MemoryEntry>> parse_memory_entries(std::string_view text) {
    auto entries = json::read<std::vector<MemoryEntry>>(text);
    // The reader grows each array as it goes, to room for up to twice its values.
    if (entries) {
        for (auto& e : *entries) e.embedding.shrink_to_fit();
    }
    return entries;
}

std::string serialize_memory_entries_pretty(const std::vector<MemoryEntry>& entries) {
    return serialize_memory_entries_pretty(entries, [](const MemoryEntry& e) -> const MemoryEntry& { return e; });
}

void serialize_memory_entries(json::Writer& writer, const std::vector<MemoryEntry>& entries) { writer.value(entries); }

std::string serialize_memory_entries(const std::vector<MemoryEntry>& entries) { return json::write(entries); }

}  // namespace tarvenix::memory
