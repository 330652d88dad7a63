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
    return json::read<std::vector<MemoryEntry>>(text);
}

std::string serialize_memory_entries_pretty(const std::vector<MemoryEntry>& entries) {
    // Room for the usual text at once: a large file grown step by step is copied many times.
    // Room never written is never touched.
    std::size_t estimate = 2;
    for (const auto& e : entries) estimate += 256 + e.id.size() + 2 * e.content.size() + 24 * e.embedding.size();
    std::string out;
    out.reserve(estimate);
    json::Writer writer(out, json::Writer::Style::Pretty);
    writer.value(entries);
    return out;
}

void serialize_memory_entries(json::Writer& writer, const std::vector<MemoryEntry>& entries) { writer.value(entries); }

std::string serialize_memory_entries(const std::vector<MemoryEntry>& entries) { return json::write(entries); }

}  // namespace tarvenix::memory
