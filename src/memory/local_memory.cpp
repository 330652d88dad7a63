#include "memory/local_memory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sys/stat.h>

#include "common/uuid.h"
#include "common/clock.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/utf8.h"
#include "memory/memory_file.h"

namespace tarvenix::memory {
namespace {

constexpr float kMergeThreshold = 0.95f;

// One bad value from a provider (or an out-of-range number in a file) would otherwise be
// written as null, which no reader accepts.
void zero_non_finite(std::vector<float>& values) {
    for (float& v : values) {
        if (!std::isfinite(v)) v = 0.0f;
    }
}

// What identifies the file's content on disk: saves rename a new file into place, so a
// change by anyone shows as another inode or change time, and a write in place as another
// modification time or size.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileStamp of(const std::filesystem::path& path) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return {};
        return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileStamp& o) const {
        auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
        if (exists != o.exists) return false;
        return !exists ||
               (dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) && same(ctime, o.ctime));
    }
};

// JSON equality of the same kind: integer 1 and floating-point 1.0 differ.
bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
    using T = nlohmann::json::value_t;
    auto is_int = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
    if (is_int(a.type()) && is_int(b.type())) return a == b;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!same_json(a[i], b[i])) return false;
            }
            return true;
        }
        case T::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !same_json(*it, *other)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

bool passes(const nlohmann::json& metadata, const nlohmann::json& filter) {
    if (!filter.is_object()) return true;
    if (!metadata.is_object()) return false;
    for (auto it = filter.begin(); it != filter.end(); ++it) {
        auto found = metadata.find(it.key());
        if (found == metadata.end() || !same_json(*found, *it)) return false;
    }
    return true;
}

}  // namespace

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return 0.0f;
    float dot = 0.0f, aa = 0.0f, bb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    if (aa == 0.0f || bb == 0.0f) return 0.0f;
    return dot / (std::sqrt(bb) * std::sqrt(aa));
}

// The entries of a memory file, or none when it cannot be read or parsed.
std::optional<std::vector<MemoryEntry>> read_entries(const std::filesystem::path& path) {
    auto text = fs::read_file(path);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    auto parsed = parse_memory_entries(*text);
    if (!parsed) return std::nullopt;
    for (auto& e : *parsed) zero_non_finite(e.embedding);
    return std::move(*parsed);
}

struct LocalMemory::Shared {
    explicit Shared(std::filesystem::path p) : path(std::move(p)) {}

    const std::filesystem::path path;

    // Guards every member below. Readers share it; a change holds it exclusively from the
    // check against the disk through the save, so no change of this process is lost.
    std::shared_mutex mutex;
    std::vector<MemoryEntry> entries;
    bool loaded = false;
    FileStamp stamp;          // the file as last read or written
    bool unreadable = false;  // the file on disk failed to read: move it aside before a save
    // Ids that our changes touched (added, changed or removed) since the last successful
    // save, or that we held when the file turned unreadable: for these the held list, not
    // the file, is the truth. Empty when the file holds the list.
    std::set<std::string, std::less<>> unsaved;

    bool changed_on_disk() const { return !loaded || FileStamp::of(path) != stamp; }

    // Exclusive lock held.
    void reload_if_changed() {
        if (!changed_on_disk()) return;
        loaded = true;
        stamp = FileStamp::of(path);
        std::vector<MemoryEntry> on_disk;
        if (stamp.exists) {
            auto read = read_entries(path);
            if (!read) {
                // What we hold is now nowhere else: keep it for the next save, which first
                // moves the bad file aside.
                unreadable = true;
                for (const auto& e : entries) unsaved.insert(e.id);
                return;
            }
            on_disk = std::move(*read);
        }
        unreadable = false;
        entries = unsaved.empty() ? std::move(on_disk) : merged_with(std::move(on_disk));
    }

    // The file's list with our unsaved changes laid over it, so that neither side loses a
    // fact: an id in `unsaved` takes our entries of it (none after our removal) in place of
    // the file's, at the file's first entry of that id or else at the end in our order;
    // every other id takes what the file holds, removals included.
    std::vector<MemoryEntry> merged_with(std::vector<MemoryEntry> file) const {
        std::map<std::string, std::vector<const MemoryEntry*>, std::less<>> ours;
        for (const auto& e : entries) {
            if (unsaved.contains(e.id)) ours[e.id].push_back(&e);
        }
        std::vector<MemoryEntry> out;
        out.reserve(file.size() + ours.size());
        auto put_ours = [&](std::string_view id) {
            auto it = ours.find(id);
            if (it == ours.end()) return;  // removed by us, or placed already
            for (const auto* e : it->second) out.push_back(*e);
            ours.erase(it);
        };
        for (auto& e : file) {
            if (unsaved.contains(e.id)) {
                put_ours(e.id);
            } else {
                out.push_back(std::move(e));
            }
        }
        for (const auto& e : entries) put_ours(e.id);
        return out;
    }

    // Exclusive lock held.
    Status save() {
        std::string bytes = serialize_memory_entries_pretty(entries);
        if (unreadable && FileStamp::of(path).exists) {
            if (auto moved = move_aside(); !moved) return moved;
            stamp = {};  // the file is gone now, by our own hand
        }
        unreadable = false;
        if (auto written = fs::write_file_atomic(path, bytes); !written) return written;
        stamp = FileStamp::of(path);
        unsaved.clear();
        return {};
    }

    Status move_aside() {
        auto moved = fs::move_aside(path, unix_seconds_unsigned());
        if (!moved) return fail(moved.error());
        if (*moved) {
            log::get("tarvenix::memory::local")
                ->warn("Memory file {} could not be read; moved it aside to {}", path.string(), (*moved)->string());
        }
        return {};
    }

    // A shared lock on a list that matches the file on disk.
    std::shared_lock<std::shared_mutex> read_lock() {
        {
            std::shared_lock lock(mutex);
            if (!changed_on_disk()) return lock;
        }
        {
            std::unique_lock lock(mutex);
            reload_if_changed();
        }
        return std::shared_lock(mutex);
    }

    std::unique_lock<std::shared_mutex> write_lock() {
        std::unique_lock lock(mutex);
        reload_if_changed();
        return lock;
    }
};

std::shared_ptr<LocalMemory::Shared> LocalMemory::shared_state(const std::filesystem::path& file) {
    // Keyed by the resolved path, so two spellings of one file share one state.
    static std::mutex registry_mutex;  // guards registry
    static std::map<std::filesystem::path, std::weak_ptr<Shared>> registry;

    std::error_code ec;
    auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(file, ec), ec);
    if (ec) key = file.lexically_normal();

    std::lock_guard lock(registry_mutex);
    std::erase_if(registry, [](const auto& item) { return item.second.expired(); });
    if (auto it = registry.find(key); it != registry.end()) {
        if (auto shared = it->second.lock()) return shared;
    }
    auto shared = std::make_shared<Shared>(file);
    registry[key] = shared;
    return shared;
}

std::shared_ptr<LocalMemory> LocalMemory::open(const std::filesystem::path& file,
                                               std::shared_ptr<models::LlmProvider> embedder) {
    auto shared = shared_state(file);
    {
        auto lock = shared->write_lock();  // reads the file, or re-reads it when it changed
    }
    return std::shared_ptr<LocalMemory>(new LocalMemory(std::move(shared), std::move(embedder)));
}

LocalMemory::LocalMemory(std::shared_ptr<Shared> shared, std::shared_ptr<models::LlmProvider> embedder)
    : shared_(std::move(shared)), embedder_(std::move(embedder)) {}

const std::filesystem::path& LocalMemory::path() const { return shared_->path; }

Result<std::string> LocalMemory::store(std::string_view content, const nlohmann::json& metadata) {
    auto vector = embedder_->embed(content);
    if (!vector) return fail(vector.error().to_error());
    zero_non_finite(*vector);
    std::uint64_t now = unix_seconds_unsigned();

    auto lock = shared_->write_lock();
    auto& entries = shared_->entries;
    auto match = std::find_if(entries.begin(), entries.end(), [&](const MemoryEntry& e) {
        return cosine_similarity(e.embedding, *vector) > kMergeThreshold;
    });
    std::string id;
    if (match != entries.end()) {
        match->last_updated = now;
        if (match->metadata.is_object() && metadata.is_object()) {
            for (auto it = metadata.begin(); it != metadata.end(); ++it) match->metadata[it.key()] = *it;
        }
        id = match->id;
    } else {
        id = new_uuid();
        entries.push_back({id, std::string(content), std::move(*vector), metadata, now, now, std::nullopt});
    }
    shared_->unsaved.insert(id);
    if (auto saved = shared_->save(); !saved) return fail(saved.error());
    return id;
}

Result<std::vector<MemoryEntry>> LocalMemory::ranked(std::string_view query, std::size_t limit,
                                                     const nlohmann::json* filter) {
    auto vector = embedder_->embed(query);
    if (!vector) return fail(vector.error().to_error());

    auto lock = shared_->read_lock();
    const auto& entries = shared_->entries;
    std::vector<std::pair<float, std::size_t>> scored;  // score, list index
    scored.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (filter && !passes(entries[i].metadata, *filter)) continue;
        scored.emplace_back(cosine_similarity(*vector, entries[i].embedding), i);
    }
    // Best first, equal scores in list order, NaN below every number. The index makes the
    // order total, so a partial sort picks what a stable sort of all would.
    auto better = [](const auto& a, const auto& b) {
        bool a_nan = std::isnan(a.first), b_nan = std::isnan(b.first);
        if (a_nan != b_nan) return b_nan;
        if (!a_nan && a.first != b.first) return a.first > b.first;
        return a.second < b.second;
    };
    std::size_t keep = std::min(limit, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), better);

    std::vector<MemoryEntry> out;
    out.reserve(keep);
    for (std::size_t k = 0; k < keep; ++k) {
        auto [score, index] = scored[k];
        MemoryEntry& copy = out.emplace_back(entries[index]);
        copy.relevance_score = std::isnan(score) ? 0.0f : std::min(std::max((score + 1.0f) * 0.5f, 0.0f), 1.0f);
    }
    return out;
}

Result<std::vector<MemoryEntry>> LocalMemory::recall(std::string_view query, std::size_t limit) {
    return ranked(query, limit, nullptr);
}

Result<std::vector<MemoryEntry>> LocalMemory::recall_filtered(std::string_view query, std::size_t limit,
                                                              const nlohmann::json& filter) {
    return ranked(query, limit, &filter);
}

Result<std::vector<MemoryEntry>> LocalMemory::list() {
    auto lock = shared_->read_lock();
    return shared_->entries;
}

Result<std::vector<MemoryEntry>> LocalMemory::list(std::string_view key, std::string_view value) {
    std::vector<MemoryEntry> out;
    auto lock = shared_->read_lock();
    for (const auto& e : shared_->entries) {
        if (!e.metadata.is_object()) continue;
        auto found = e.metadata.find(key);
        if (found != e.metadata.end() && found->is_string() && found->get_ref<const std::string&>() == value) {
            out.push_back(e);
        }
    }
    return out;
}

Status LocalMemory::touch(std::string_view id) {
    auto lock = shared_->write_lock();
    std::uint64_t now = unix_seconds_unsigned();
    auto& entries = shared_->entries;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const MemoryEntry& e) { return e.id == id; });
    if (it != entries.end()) {
        it->last_updated = now;
        shared_->unsaved.insert(it->id);
    }
    return shared_->save();
}

Status LocalMemory::save() {
    auto lock = shared_->write_lock();  // what others saved meanwhile is read in first
    return shared_->save();
}

Result<std::vector<MemoryEntry>> LocalMemory::all_entries() {
    std::vector<MemoryEntry> out;
    {
        auto lock = shared_->read_lock();
        out.reserve(shared_->entries.size());
        for (const auto& e : shared_->entries) {
            out.push_back({e.id, e.content, {}, e.metadata, e.created_at, e.last_updated, e.relevance_score});
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const MemoryEntry& a, const MemoryEntry& b) { return a.last_updated > b.last_updated; });
    return out;
}

Status LocalMemory::remove(std::string_view id) {
    auto lock = shared_->write_lock();
    std::erase_if(shared_->entries, [&](const MemoryEntry& e) { return e.id == id; });
    shared_->unsaved.emplace(id);
    return shared_->save();
}

Status LocalMemory::clear() {
    auto lock = shared_->write_lock();
    for (const auto& e : shared_->entries) shared_->unsaved.insert(e.id);
    shared_->entries.clear();
    return shared_->save();
}

}  // namespace tarvenix::memory
