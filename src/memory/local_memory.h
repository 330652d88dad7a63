// The semantic memory of one agent, kept in memory and saved whole to its memory file (0600).
// Every LocalMemory of one file in this process shares one list and one lock. Each change
// holds the file's lock (fs::FileLock, shared with other processes) while it reads in what
// another process saved, makes its change on a draft and renames the new file into place;
// readers never wait for that save, and see the change once it is saved. A change whose save
// fails is answered with the failure and leaves the list as it was.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory_store.h"
#include "models/llm_provider.h"

namespace tarvenix::memory {

// Cosine similarity over the common prefix of `a` and `b`, in 32-bit floats; 0 when that
// prefix is empty or either part of it is all zeros.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

class LocalMemory final : public MemoryStore {
public:
    // Opens the memory of `file` (the caller names it; no folder is made). Never fails: a
    // missing file is an empty memory, and so is a damaged one (its text is no memory list),
    // which is then moved aside ("<file>.corrupt-<unix seconds>") before the first save
    // replaces it. A read that fails for now (no descriptor left, a failing disk) is no damage:
    // what is held stands, changes fail with the reason, and the next use reads again.
    static std::shared_ptr<LocalMemory> open(const std::filesystem::path& file,
                                             std::shared_ptr<models::LlmProvider> embedder);
    // As open, but the file is read on the blocking pool, so that a start does not wait for a
    // large memory; the first call that needs the list waits for that read.
    static std::shared_ptr<LocalMemory> open_in_background(const std::filesystem::path& file,
                                                           std::shared_ptr<models::LlmProvider> embedder);

    Result<std::string> store(std::string_view content, const nlohmann::json& metadata) override;
    Result<std::vector<MemoryEntry>> recall(std::string_view query, std::size_t limit) override;
    Result<std::vector<MemoryEntry>> recall_filtered(std::string_view query, std::size_t limit,
                                                     const nlohmann::json& filter) override;
    Result<std::vector<MemoryEntry>> list() override;
    Result<std::vector<MemoryEntry>> list(std::string_view key, std::string_view value) override;
    Status touch(std::string_view id) override;

    // Under the file's lock, reads in what another process saved to the file since this one
    // last read or wrote it, then writes the whole list (temporary file, sync, rename).
    Status save();
    // Copies of every entry with empty vectors, most recently updated first.
    Result<std::vector<MemoryEntry>> all_entries();
    // Removes every entry with this id, then saves (also when none has it).
    Status remove(std::string_view id);
    // Removes every entry, then saves.
    Status clear();

    const std::filesystem::path& path() const;
    // Fails, saying why, while the file on disk exists but is no memory list (re-read when it
    // changed), or cannot be read just now. A damaged file reads as empty here and is moved
    // aside by the next save; callers that must not put it out of sight ask first.
    Status readable();

private:
    struct Shared;  // the state of one file, shared by every instance of it
    // The one Shared of `file` in this process, made on first use.
    static std::shared_ptr<Shared> shared_state(const std::filesystem::path& file);

    LocalMemory(std::shared_ptr<Shared> shared, std::shared_ptr<models::LlmProvider> embedder);
    Result<std::vector<MemoryEntry>> ranked(std::string_view query, std::size_t limit, const nlohmann::json* filter);

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<models::LlmProvider> embedder_;
};

}  // namespace tarvenix::memory
