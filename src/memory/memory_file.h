// The memory file format: a JSON array of MemoryEntry, strict to read, written pretty in the
// file and compact inside API answers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "json/record.h"
#include "memory/memory_store.h"

namespace tarvenix::memory {

// The fields in file order; `relevance_score` alone may be missing.
json::Fields<MemoryEntry> json_fields(json::Tag<MemoryEntry>);

// <home>/data/memory_<agent>.json, the name taken unchanged.
std::filesystem::path memory_file_path(std::string_view agent);

// The entries of a memory file in file order, or the reader's message naming the first fault.
// Each vector is held at its exact size.
Result<std::vector<MemoryEntry>> parse_memory_entries(std::string_view text);

// The file's text: two-space indentation, one value per line, no line feed at the end.
std::string serialize_memory_entries_pretty(const std::vector<MemoryEntry>& entries);

// The same text piece by piece, for a file written as it is made (fs::write_file_atomic), so
// that a large memory is never held whole as text; the pieces after the first are made on
// several threads at once. `list` (read through size() and [i] while the pieces are made, on
// those threads too) holds records that each hold an entry, which `entry_of` gives.
template <typename List, typename EntryOf>
class PrettyPieces {
public:
    static constexpr std::size_t kPieceBytes = 1 << 20;
    static constexpr std::size_t kMostThreads = 8;

    PrettyPieces(const List& list, EntryOf entry_of) : list_(list), entry_of_(std::move(entry_of)) {}
    PrettyPieces(const PrettyPieces&) = delete;
    PrettyPieces& operator=(const PrettyPieces&) = delete;

    // The next piece, valid until the next call; none after the last.
    std::optional<std::string_view> next() {
        if (given_ < made_.size()) return std::string_view(made_[given_++]);
        if (done_) return std::nullopt;
        made_.resize(1);
        made_[0].clear();
        given_ = 0;
        if (list_.size() == 0) {
            made_[0] = "[]";
            done_ = true;
        } else if (at_ == 0) {
            // The first piece alone, which shows how many entries make a piece.
            while (made_[0].size() < kPieceBytes && at_ < list_.size()) {
                make(made_[0], at_, at_ + 1);
                ++at_;
            }
            per_piece_ = at_;
        } else {
            std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostThreads);
            std::size_t pieces = std::min(threads, (list_.size() - at_ + per_piece_ - 1) / per_piece_);
            made_.resize(pieces);
            for (auto& piece : made_) piece.clear();  // their room is kept for the next batch
            std::vector<std::exception_ptr> thrown(pieces);
            auto run = [&](std::size_t k) {
                try {
                    std::size_t from = at_ + k * per_piece_;
                    make(made_[k], from, std::min(list_.size(), from + per_piece_));
                } catch (...) {
                    thrown[k] = std::current_exception();
                }
            };
            {
                std::vector<std::jthread> helpers;
                for (std::size_t k = 1; k < pieces; ++k) helpers.emplace_back(run, k);
                run(0);
            }
            for (const auto& e : thrown) {
                if (e) std::rethrow_exception(e);
            }
            at_ = std::min(list_.size(), at_ + pieces * per_piece_);
        }
        if (at_ == list_.size() && !done_) {
            made_.back() += "\n]";
            done_ = true;
        }
        return std::string_view(made_[given_++]);
    }

private:
    // Appends entries [from, to) as they stand in the whole list's text, each after its comma
    // (the first of the list after the opening bracket).
    void make(std::string& out, std::size_t from, std::size_t to) const {
        std::size_t start = out.size();
        json::Writer writer(out, json::Writer::Style::Pretty);
        writer.begin_array();  // the writer's own "[", which only the first entry keeps
        if (from > 0) out[start] = ',';
        for (std::size_t i = from; i < to; ++i) {
            const MemoryEntry& entry = entry_of_(list_[i]);
            writer.value(entry);
        }
    }

    const List& list_;
    EntryOf entry_of_;
    std::vector<std::string> made_;  // the pieces of the last batch
    std::size_t given_ = 0;          // of made_, handed out
    std::size_t at_ = 0;             // the first entry of the list that no piece holds yet
    std::size_t per_piece_ = 1;
    bool done_ = false;
};

// The whole text of such a list at once.
template <typename List, typename EntryOf>
std::string serialize_memory_entries_pretty(const List& list, EntryOf entry_of) {
    std::string out;
    PrettyPieces<List, EntryOf> pieces(list, std::move(entry_of));
    while (auto piece = pieces.next()) out += *piece;
    return out;
}

// The list as the value of the key just written to `writer` (compact in API answers).
void serialize_memory_entries(json::Writer& writer, const std::vector<MemoryEntry>& entries);
// The compact array alone.
std::string serialize_memory_entries(const std::vector<MemoryEntry>& entries);

}  // namespace tarvenix::memory
