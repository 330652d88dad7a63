#include "memory/local_memory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <malloc.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "common/blocking_pool.h"
#include "common/uuid.h"
#include "common/clock.h"
#include "common/fs.h"
#include "common/lay_over.h"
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
        default: return a == b;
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

// The first `n` values' squares summed as cosine_similarity sums them: one float sum in index
// order.
float sum_of_squares(const float* v, std::size_t n) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += v[i] * v[i];
    return sum;
}

// An entry as held in memory: its vector at its exact size, and that vector's squared norm,
// summed once because every recall and every store compares against every entry. The vector
// never changes while it is held.
struct Held {
    explicit Held(MemoryEntry e) : entry(std::move(e)) {
        entry.embedding.shrink_to_fit();  // an embedding or a parsed array may come with room to spare
        squared_norm = sum_of_squares(entry.embedding.data(), entry.embedding.size());
    }

    MemoryEntry entry;
    float squared_norm;
};

// Cosines of one query with held entries, each bit for bit what cosine_similarity(query,
// entry) gives: the same sums in the same order, with the norms summed beforehand (the
// query's at every length, an entry's over its whole vector). Floating-point sums must not
// be split or reordered, so the speed comes from summing kLanes entries at once, each in its
// own accumulator, which keeps kLanes additions in flight where one sum keeps one. (Products
// commute exactly, so which vector is the query does not matter; the order of the sums does.)
class Cosines {
public:
    explicit Cosines(std::span<const float> query) : query_(query), query_norms_(query.size() + 1, 0.0f) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < query.size(); ++i) {
            sum += query[i] * query[i];
            query_norms_[i + 1] = sum;
        }
    }

    // Sets each pair's score to the cosine with entries[pair.second].
    template <typename List>
    void score(const List& entries, std::span<std::pair<float, std::size_t>> scored) const {
        std::size_t k = 0;
        for (; k + kLanes <= scored.size(); k += kLanes) {
            const Held* held[kLanes];
            for (std::size_t l = 0; l < kLanes; ++l) held[l] = &entries[scored[k + l].second];
            std::size_t n = common_length(*held[0]);
            bool alike = std::all_of(held, held + kLanes, [&](const Held* h) { return common_length(*h) == n; });
            if (!alike) {
                for (std::size_t l = 0; l < kLanes; ++l) scored[k + l].first = one(*held[l]);
                continue;
            }
            float dots[kLanes];
            lane_dots(held, n, dots);
            for (std::size_t l = 0; l < kLanes; ++l) scored[k + l].first = finish(dots[l], *held[l], n);
        }
        for (; k < scored.size(); ++k) scored[k].first = one(entries[scored[k].second]);
    }

private:
    static constexpr std::size_t kLanes = 8;

    std::size_t common_length(const Held& h) const { return std::min(query_.size(), h.entry.embedding.size()); }

    float one(const Held& h) const {
        std::size_t n = common_length(h);
        const float* v = h.entry.embedding.data();
        float dot = 0.0f;
        for (std::size_t i = 0; i < n; ++i) dot += query_[i] * v[i];
        return finish(dot, h, n);
    }

    // kLanes dot products over the first `n` values, each its own sum in index order.
    void lane_dots(const Held* const (&held)[kLanes], std::size_t n, float (&out)[kLanes]) const {
        const float* v[kLanes];
        float sum[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) {
            v[l] = held[l]->entry.embedding.data();
            sum[l] = 0.0f;
        }
        const float* q = query_.data();
        for (std::size_t i = 0; i < n; ++i) {
            float x = q[i];
#pragma GCC unroll 8
            for (std::size_t l = 0; l < kLanes; ++l) sum[l] += x * v[l][i];
        }
        for (std::size_t l = 0; l < kLanes; ++l) out[l] = sum[l];
    }

    float finish(float dot, const Held& h, std::size_t n) const {
        // An entry longer than the query is compared, norm included, over the query's length.
        float entry = n == h.entry.embedding.size() ? h.squared_norm : sum_of_squares(h.entry.embedding.data(), n);
        float query = query_norms_[n];
        if (query == 0.0f || entry == 0.0f) return 0.0f;
        return dot / (std::sqrt(entry) * std::sqrt(query));
    }

    std::span<const float> query_;
    std::vector<float> query_norms_;  // [n]: the squares of the query's first n values, summed
};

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

namespace {

// Why a memory file gave no list, naming it. Damaged: its text is no memory list, or it is no
// file at all. Otherwise the read failed for now (no descriptor left, a failing disk, access
// refused), which says nothing of the file.
struct Unread {
    std::string why;
    bool damaged = false;
};

// The entries of the memory file whose stamp was just taken as `stamp`.
std::expected<std::vector<Held>, Unread> read_entries(const std::filesystem::path& path, const fs::FileStamp& stamp) {
    auto unread = [](std::string why, bool damaged) { return std::unexpected(Unread{std::move(why), damaged}); };
    if (stamp.error != 0) return unread("Cannot read " + path.string() + ": " + os_error_text(stamp.error), false);
    auto text = fs::read_file(path);
    if (!text) return unread("Cannot read " + path.string() + ": " + text.error().message(), !stamp.regular);
    if (!utf8::is_valid(*text)) return unread(path.string() + " is not valid UTF-8", true);
    auto parsed = parse_memory_entries(*text);
    if (!parsed) return unread(path.string() + " is not a memory list: " + parsed.error().message(), true);
    std::vector<Held> out;
    out.reserve(parsed->size());
    for (auto& e : *parsed) {
        zero_non_finite(e.embedding);
        out.emplace_back(std::move(e));
    }
    return out;
}

// The list's next state, held as changes to the list it was made from: a change copies only
// the entries it changes, and the list takes them once the file that holds them is written.
// That list must stay as it is until then (its lock held, or no reload since).
class Draft {
public:
    explicit Draft(const std::vector<Held>& base) : base_(base) {
        order_.reserve(base.size() + 1);
        for (std::size_t i = 0; i < base.size(); ++i) order_.push_back(i);
    }

    std::size_t size() const { return order_.size(); }
    const Held& operator[](std::size_t i) const { return held(order_[i]); }

    // The entry at `i` to change; its vector must stay as it is.
    MemoryEntry& edit(std::size_t i) {
        if (order_[i] < base_.size()) {
            added_.push_back(base_[order_[i]]);
            order_[i] = base_.size() + added_.size() - 1;
        }
        return added_[order_[i] - base_.size()].entry;
    }
    void append(MemoryEntry e) {
        added_.emplace_back(std::move(e));
        order_.push_back(base_.size() + added_.size() - 1);
    }
    template <typename Pred>
    void erase_if(Pred pred) {
        std::erase_if(order_, [&](std::size_t source) { return pred(held(source)); });
    }
    void clear() { order_.clear(); }

    // Gives `list`, the list the draft was made from, the draft's state.
    void commit(std::vector<Held>& list) && {
        const std::size_t n = base_.size();
        bool kept_in_place = order_.size() >= n;
        for (std::size_t i = 0; kept_in_place && i < n; ++i) {
            kept_in_place = order_[i] == i || order_[i] >= n;
        }
        if (kept_in_place) {  // changed and appended entries only: the list keeps its room
            for (std::size_t i = 0; i < order_.size(); ++i) {
                if (order_[i] < n) continue;
                Held& from = added_[order_[i] - n];
                if (i < n) {
                    list[i] = std::move(from);
                } else {
                    list.push_back(std::move(from));
                }
            }
            return;
        }
        std::vector<Held> next;
        next.reserve(order_.size());
        for (std::size_t source : order_) next.push_back(std::move(source < n ? list[source] : added_[source - n]));
        list = std::move(next);
    }

private:
    const Held& held(std::size_t source) const {
        return source < base_.size() ? base_[source] : added_[source - base_.size()];
    }

    const std::vector<Held>& base_;
    std::deque<Held> added_;          // copies that changed, and new entries; never moved
    std::vector<std::size_t> order_;  // per entry: its index in base_, or base_.size() + in added_
};

}  // namespace

struct LocalMemory::Shared {
    explicit Shared(std::filesystem::path p) : path(std::move(p)) {}

    const std::filesystem::path path;

    // A change waiting in `queue` for the thread that applies and writes it; none for a save.
    struct Queued {
        std::function<void(Draft&)> apply;
        std::optional<Status> result;  // set once the batch holding it is done
    };

    // Guards the three below; held only to queue a change or hand results over, never while
    // waiting for the file lock or `mutex`.
    std::mutex queue_mutex;
    std::condition_variable queue_changed;
    std::vector<Queued*> queue;  // changes that no batch has taken yet, in arrival order
    bool writing = false;        // a thread is applying and writing a batch

    // Lock order: the file lock (fs::FileLock of path) before mutex. A batch of changes holds
    // the file lock from re-reading the file through the rename, and the mutex exclusively
    // only to read in and to put the written draft in place, so no reader waits on the disk
    // or another process.
    std::shared_mutex mutex;  // guards every member below
    std::vector<Held> entries;
    bool loaded = false;
    fs::FileStamp stamp;  // the file as last read or written
    // Why the file on disk is damaged, while it is: move it aside before a save.
    std::optional<std::string> unreadable;
    // Why the last read of the file failed for now: until a read succeeds, changes are refused
    // with it (a write could drop what others saved) and every use reads again.
    std::optional<std::string> unavailable;
    // Ids that we held when the file turned unreadable and that no save has written since:
    // for these the held list, not the file, is the truth.
    std::set<std::string, std::less<>> unsaved;

    bool changed_on_disk() const { return !loaded || fs::FileStamp::of(path) != stamp; }

    // Exclusive lock held.
    void reload_if_changed() {
        if (!changed_on_disk()) return;
        auto now = fs::FileStamp::of(path);
        std::expected<std::vector<Held>, Unread> read;  // no file: an empty list
        if (now.exists || now.error != 0) read = read_entries(path, now);
        if (!read && !read.error().damaged) {
            // No damage: what we hold stands, and the next use reads again.
            unavailable = std::move(read.error().why);
            loaded = false;
            return;
        }
        unavailable.reset();
        loaded = true;
        stamp = now;
        if (!read) {
            // What we hold is now nowhere else: keep it for the next save, which first
            // moves the bad file aside.
            unreadable = std::move(read.error().why);
            for (const auto& h : entries) unsaved.insert(h.entry.id);
            return;
        }
        unreadable.reset();
        if (unsaved.empty()) {
            entries = std::move(*read);
        } else {
            entries = lay_over(std::move(*read), entries, unsaved,
                               [](const Held& h) -> const std::string& { return h.entry.id; });
        }
    }

    // Runs `apply` on a draft of the list and writes the draft, under the file lock and after
    // reading in what another process saved; the draft becomes the list once it is on disk.
    // A change whose write fails (or that cannot have the file lock) is undone, so what is
    // listed is always what was saved. Changes that arrive while a save is under way are
    // applied and written together by one of their threads, one save for the lot. Without
    // `apply` the list is written as it stands.
    Status change(std::function<void(Draft&)> apply) {
        Queued me{std::move(apply), std::nullopt};
        std::unique_lock lock(queue_mutex);
        queue.push_back(&me);
        while (!me.result) {
            if (writing) {
                queue_changed.wait(lock);
                continue;
            }
            writing = true;
            lock.unlock();
            // Changes that arrive while another process holds the file lock join this batch.
            auto file_lock = fs::FileLock::acquire(path);
            lock.lock();
            std::vector<Queued*> batch = std::exchange(queue, {});
            lock.unlock();
            Status result = apply_and_write(batch, file_lock);
            lock.lock();
            for (Queued* q : batch) q->result = result;
            writing = false;
            queue_changed.notify_all();
        }
        return *me.result;
    }

    Status apply_and_write(const std::vector<Queued*>& batch, const Result<fs::FileLock>& file_lock) {
        try {
            if (!file_lock) return fail(file_lock.error());
            {
                std::unique_lock lock(mutex);
                reload_if_changed();
                if (unavailable) return fail(*unavailable);
            }
            // The file lock and `writing` keep every other change out until the rename, so the
            // draft is the list's next state.
            return write_list(batch);
        } catch (const std::exception& e) {
            // The waiting changes must hear of it rather than wait for good.
            return fail(std::string("Failed to change memory: ") + e.what());
        }
    }

    // File lock held, mutex not: applies the batch's changes to a draft and writes it.
    Status write_list(const std::vector<Queued*>& batch) {
        bool move_first;
        {
            std::shared_lock lock(mutex);
            move_first = unreadable.has_value();
        }
        if (move_first) {
            if (fs::FileStamp::of(path).exists) {
                if (auto moved = move_aside(); !moved) return moved;
            }
            std::unique_lock lock(mutex);
            unreadable.reset();
            stamp = {};  // the file is gone now, by our own hand
        }
        // Shared: recalls go on while the draft is made and written, and the list it is made
        // from stays as it is.
        std::shared_lock shared(mutex);
        Draft draft(entries);
        for (Queued* q : batch) {
            if (q->apply) q->apply(draft);
        }
        const fs::FileStamp drafted = stamp;
        PrettyPieces pieces(draft, [](const Held& h) -> const MemoryEntry& { return h.entry; });
        if (auto written = fs::write_file_atomic(
                path, [&] { return pieces.next(); }, 0600);
            !written)
            return written;
        auto ours = fs::FileStamp::of(path);  // no other writer yet: the file lock is still held
        shared.unlock();
        std::unique_lock lock(mutex);
        // A reader that found the new file before this lock has read it in already.
        if (stamp == drafted) {
            std::move(draft).commit(entries);
            stamp = ours;
        }
        loaded = true;
        unsaved.clear();
        lock.unlock();
        // The pieces were made in the heaps of threads that have ended, which keep what was
        // freed in them: give it back rather than hold a save's worth per thread.
        ::malloc_trim(0);
        return {};
    }

    Status move_aside() {
        auto moved = fs::move_aside(path, unix_seconds_unsigned());
        if (!moved) return fail(moved.error());
        if (*moved) {
            log::get("tarvenix::memory::local")
                ->error("Memory file {} is damaged; moved it aside to {}", path.string(), (*moved)->string());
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
};

std::shared_ptr<LocalMemory::Shared> LocalMemory::shared_state(const std::filesystem::path& file) {
    // Keyed by the resolved path, so two spellings of one file share one state.
    static std::mutex registry_mutex;  // guards registry and by_spelling
    static std::map<std::filesystem::path, std::weak_ptr<Shared>> registry;
    // Each state also under the absolute path it was made for, which every turn names again:
    // that state works on that very path, whatever its folders lead to by now, so it needs no
    // resolving (a dozen system calls) to be found.
    static std::map<std::string, std::weak_ptr<Shared>, std::less<>> by_spelling;

    if (file.is_absolute()) {
        std::lock_guard lock(registry_mutex);
        if (auto it = by_spelling.find(file.native()); it != by_spelling.end()) {
            if (auto shared = it->second.lock()) return shared;
        }
    }

    std::error_code ec;
    auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(file, ec), ec);
    if (ec) key = file.lexically_normal();

    std::lock_guard lock(registry_mutex);
    std::erase_if(registry, [](const auto& item) { return item.second.expired(); });
    std::erase_if(by_spelling, [](const auto& item) { return item.second.expired(); });
    if (auto it = registry.find(key); it != registry.end()) {
        if (auto shared = it->second.lock()) return shared;
    }
    auto shared = std::make_shared<Shared>(file);
    registry[key] = shared;
    if (file.is_absolute()) by_spelling[file.native()] = shared;
    return shared;
}

std::shared_ptr<LocalMemory> LocalMemory::open(const std::filesystem::path& file,
                                               std::shared_ptr<models::LlmProvider> embedder) {
    auto shared = shared_state(file);
    bool loaded;
    {
        std::shared_lock lock(shared->mutex);
        loaded = shared->loaded;
    }
    // A state already read needs no look at the file here: every use compares its stamp first.
    if (!loaded) {
        std::unique_lock lock(shared->mutex);
        shared->reload_if_changed();  // reads the file, or re-reads it when it changed
    }
    return std::shared_ptr<LocalMemory>(new LocalMemory(std::move(shared), std::move(embedder)));
}

std::shared_ptr<LocalMemory> LocalMemory::open_in_background(const std::filesystem::path& file,
                                                             std::shared_ptr<models::LlmProvider> embedder) {
    auto shared = shared_state(file);
    try {
        blocking_pool().submit([shared] {
            std::unique_lock lock(shared->mutex);
            shared->reload_if_changed();
        });
    } catch (const std::system_error&) {
        // No thread for it: the first call reads the file instead.
    }
    return std::shared_ptr<LocalMemory>(new LocalMemory(std::move(shared), std::move(embedder)));
}

LocalMemory::LocalMemory(std::shared_ptr<Shared> shared, std::shared_ptr<models::LlmProvider> embedder)
    : shared_(std::move(shared)), embedder_(std::move(embedder)) {}

const std::filesystem::path& LocalMemory::path() const { return shared_->path; }

Status LocalMemory::readable() {
    auto lock = shared_->read_lock();
    if (shared_->unavailable) return fail(*shared_->unavailable);
    if (shared_->unreadable) return fail(*shared_->unreadable);
    return {};
}

Result<std::string> LocalMemory::store(std::string_view content, const nlohmann::json& metadata) {
    auto vector = embedder_->embed(content);
    if (!vector) return fail(vector.error().to_error());
    zero_non_finite(*vector);
    std::uint64_t now = unix_seconds_unsigned();

    std::string id;
    auto saved = shared_->change([&](Draft& entries) {
        std::vector<std::pair<float, std::size_t>> scored;  // cosine, list index
        scored.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) scored.emplace_back(0.0f, i);
        Cosines(*vector).score(entries, scored);
        auto match =
            std::find_if(scored.begin(), scored.end(), [](const auto& s) { return s.first > kMergeThreshold; });
        if (match != scored.end()) {
            MemoryEntry& e = entries.edit(match->second);
            e.last_updated = now;
            if (e.metadata.is_object() && metadata.is_object()) {
                for (auto it = metadata.begin(); it != metadata.end(); ++it) e.metadata[it.key()] = *it;
            }
            id = e.id;
        } else {
            id = new_uuid();
            entries.append(MemoryEntry{id, std::string(content), std::move(*vector), metadata, now, now, std::nullopt});
        }
    });
    if (!saved) return fail(saved.error());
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
        if (filter && !passes(entries[i].entry.metadata, *filter)) continue;
        scored.emplace_back(0.0f, i);
    }
    Cosines(*vector).score(entries, scored);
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
        MemoryEntry& copy = out.emplace_back(entries[index].entry);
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
    std::vector<MemoryEntry> out;
    auto lock = shared_->read_lock();
    out.reserve(shared_->entries.size());
    for (const auto& h : shared_->entries) out.push_back(h.entry);
    return out;
}

Result<std::vector<MemoryEntry>> LocalMemory::list(std::string_view key, std::string_view value) {
    std::vector<MemoryEntry> out;
    auto lock = shared_->read_lock();
    for (const auto& h : shared_->entries) {
        const MemoryEntry& e = h.entry;
        if (!e.metadata.is_object()) continue;
        auto found = e.metadata.find(key);
        if (found != e.metadata.end() && found->is_string() && found->get_ref<const std::string&>() == value) {
            out.push_back(e);
        }
    }
    return out;
}

Status LocalMemory::touch(std::string_view id) {
    return shared_->change([&](Draft& entries) {
        std::uint64_t now = unix_seconds_unsigned();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].entry.id != id) continue;
            entries.edit(i).last_updated = now;
            break;
        }
    });
}

Status LocalMemory::save() {
    return shared_->change(nullptr);  // what others saved meanwhile is read in first
}

Result<std::vector<MemoryEntry>> LocalMemory::all_entries() {
    std::vector<MemoryEntry> out;
    {
        auto lock = shared_->read_lock();
        out.reserve(shared_->entries.size());
        for (const auto& h : shared_->entries) {
            const MemoryEntry& e = h.entry;
            out.push_back({e.id, e.content, {}, e.metadata, e.created_at, e.last_updated, e.relevance_score});
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const MemoryEntry& a, const MemoryEntry& b) { return a.last_updated > b.last_updated; });
    return out;
}

Status LocalMemory::remove(std::string_view id) {
    return shared_->change([&](Draft& entries) { entries.erase_if([&](const Held& h) { return h.entry.id == id; }); });
}

Status LocalMemory::clear() {
    return shared_->change([](Draft& entries) { entries.clear(); });
}

}  // namespace tarvenix::memory
