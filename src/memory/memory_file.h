// The memory file format: a JSON array of MemoryEntry, strict to read, written pretty in the
// file and compact inside API answers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "json/record.h"
#include "memory/memory_store.h"

namespace tarvenix::memory {

// The seven fields in file order; `relevance_score` alone may be missing.
json::Fields<MemoryEntry> json_fields(json::Tag<MemoryEntry>);

// <home>/data/memory_<agent>.json, the name taken unchanged.
std::filesystem::path memory_file_path(std::string_view agent);

// The entries of a memory file in file order, or the reader's message naming the first fault.
// Each vector is held at its exact size.
Result<std::vector<MemoryEntry>> parse_memory_entries(std::string_view text);

// The file's text: two-space indentation, one value per line, no line feed at the end.
std::string serialize_memory_entries_pretty(const std::vector<MemoryEntry>& entries);
// The same text for a list of records that each hold an entry, which `entry_of` gives.
template <typename List, typename EntryOf>
std::string serialize_memory_entries_pretty(const List& list, EntryOf entry_of) {
    // Room for the usual text at once: a large file grown step by step is copied many times.
    // Room never written is never touched.
    std::size_t estimate = 2;
    for (const auto& item : list) {
        const MemoryEntry& e = entry_of(item);
        estimate += 256 + e.id.size() + 2 * e.content.size() + 24 * e.embedding.size();
    }
    std::string out;
    out.reserve(estimate);
    json::Writer writer(out, json::Writer::Style::Pretty);
    writer.begin_array();
    for (const auto& item : list) writer.value(entry_of(item));
    writer.end_array();
    return out;
}

// The list as the value of the key just written to `writer` (compact in API answers).
void serialize_memory_entries(json::Writer& writer, const std::vector<MemoryEntry>& entries);
// The compact array alone.
std::string serialize_memory_entries(const std::vector<MemoryEntry>& entries);

}  // namespace tarvenix::memory
