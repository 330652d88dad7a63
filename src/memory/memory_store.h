// One remembered fact and the interface through which agents reach their semantic memory.
// Stores are shared between an agent, its tools and request handlers, and serve several
// threads at once; every call blocks until it is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tarvenix::memory {

// Fields in the order of both JSON forms.
struct MemoryEntry {
    std::string id;
    std::string content;
    std::vector<float> embedding;
    nlohmann::json metadata;  // any JSON value, null included
    std::uint64_t created_at = 0;
    std::uint64_t last_updated = 0;
    // Set only on the copies a recall returns: the similarity mapped into 0..1.
    std::optional<float> relevance_score;

    friend bool operator==(const MemoryEntry&, const MemoryEntry&) = default;
};

class MemoryStore {
public:
    virtual ~MemoryStore() = default;

    // Stores `content`, or merges it into the first entry whose vector is nearly the same
    // (cosine above 0.95; object metadata is merged key by key). Returns the id of the entry
    // that now holds the fact. Fails with the embedding service's or the save's error; after a
    // failed save the change stays in memory and reaches the file with the next good save.
    virtual Result<std::string> store(std::string_view content, const nlohmann::json& metadata) = 0;

    // The `limit` entries most similar to `query`, best first, each with `relevance_score`.
    virtual Result<std::vector<MemoryEntry>> recall(std::string_view query, std::size_t limit) = 0;

    // As recall, among the entries whose metadata object holds every key of `filter` with an
    // equal value of the same JSON kind (integer 1 is not 1.0). A filter that is not an object
    // lets every entry pass.
    virtual Result<std::vector<MemoryEntry>> recall_filtered(std::string_view query, std::size_t limit,
                                                             const nlohmann::json& filter) = 0;

    // Every entry, vectors included, in file order.
    virtual Result<std::vector<MemoryEntry>> list() = 0;

    // The entries whose metadata object holds `key` with exactly the JSON string `value`,
    // in file order.
    virtual Result<std::vector<MemoryEntry>> list(std::string_view key, std::string_view value) = 0;

    // Marks the first entry with this id as updated now, and saves (also when no entry has it).
    virtual Status touch(std::string_view id) = 0;
};

}  // namespace tarvenix::memory
