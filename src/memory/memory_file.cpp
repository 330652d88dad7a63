#include "memory/memory_file.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <thread>

#include "config/paths.h"

namespace tarvenix::memory {

json::Fields<MemoryEntry> json_fields(json::Tag<MemoryEntry>) {
    return {
        "MemoryEntry",
        {json::field("id", &MemoryEntry::id), json::field("content", &MemoryEntry::content),
         json::field("embedding", &MemoryEntry::embedding), json::field("metadata", &MemoryEntry::metadata),
         json::field("created_at", &MemoryEntry::created_at), json::field("last_updated", &MemoryEntry::last_updated),
         json::field("relevance_score", &MemoryEntry::relevance_score)}};
}

std::filesystem::path memory_file_path(std::string_view agent) {
    return config::data_dir() / ("memory_" + std::string(agent) + ".json");
}

namespace {

// Texts above this size are read in parts on several threads.
constexpr std::size_t kPartBytes = 16 << 20;
constexpr std::size_t kMostParts = 8;

// Where the parts after the first begin: at an entry that the pretty form begins on a line of
// its own, two spaces and "{" after "},". A raw line feed stands only between tokens, never
// in a string; a cut that falls inside an entry's value after all fails the part before it,
// and the whole text is then read in one.
std::vector<std::size_t> part_starts(std::string_view text, std::size_t parts) {
    std::vector<std::size_t> out{0};
    for (std::size_t k = 1; k < parts; ++k) {
        std::size_t at = text.find("},\n  {", std::max(text.size() / parts * k, out.back() + 1));
        if (at == std::string_view::npos) break;
        out.push_back(at + 5);
    }
    return out;
}

// One part of the list: the entries from its start to its end, each followed by a comma but
// the last of the whole list, which is followed by the closing bracket. False when the part
// is anything else.
bool read_part(std::string_view part, bool first, bool last, std::vector<MemoryEntry>& out) {
    json::Reader r(part, first ? 0 : 1);
    if (first && (r.peek() != '[' || !r.begin_array())) return false;
    for (;;) {
        if (!json::Value<MemoryEntry>::read(r, out.emplace_back())) return false;
        out.back().embedding.shrink_to_fit();
        int c = r.peek();
        if (c == ',') {
            r.advance();
            if (!last && r.at_end()) return true;
            continue;
        }
        if (c != ']' || !last) return false;
        r.advance();
        return r.at_end();
    }
}

// The list read in parts on threads of their own, or none when the text does not split into
// parts that each read.
std::optional<std::vector<MemoryEntry>> read_in_parts(std::string_view text) {
    std::size_t parts = std::min({text.size() / kPartBytes, kMostParts,
                                  static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()))});
    if (parts < 2) return std::nullopt;
    auto starts = part_starts(text, parts);
    if (starts.size() < 2) return std::nullopt;
    starts.push_back(text.size());
    const std::size_t n = starts.size() - 1;
    std::vector<std::vector<MemoryEntry>> read(n);
    std::vector<char> ok(n, 0);
    std::vector<std::exception_ptr> thrown(n);
    auto run = [&](std::size_t k) {
        try {
            ok[k] = read_part(text.substr(starts[k], starts[k + 1] - starts[k]), k == 0, k + 1 == n, read[k]);
        } catch (...) {
            thrown[k] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 1; k < n; ++k) threads.emplace_back(run, k);
        run(0);
    }
    for (const auto& e : thrown) {
        if (e) std::rethrow_exception(e);
    }
    if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::nullopt;
    std::size_t total = 0;
    for (const auto& r : read) total += r.size();
    std::vector<MemoryEntry> out;
    out.reserve(total);
    for (auto& r : read) std::move(r.begin(), r.end(), std::back_inserter(out));
    return out;
}

}  // namespace

Result<std::vector<MemoryEntry>> parse_memory_entries(std::string_view text) {
    // A large file is read on several threads; whatever it holds, the entries are the ones
    // the plain reader gives, and so is the message of a fault, which it then finds.
    if (auto in_parts = read_in_parts(text)) return std::move(*in_parts);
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
