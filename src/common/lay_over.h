// Laying a writer's unsaved changes over a list that another writer saved meanwhile, for the
// state files that several processes change (memory files, scheduler files).
#pragma once

#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvenix {

// Their list with our changes to the keys in `unsaved` laid over it, so that neither side loses
// an item: such a key takes our items of it (none after our removal) in place of theirs, at
// their first item of that key or else at the end in our order; every other key takes what
// their list holds, removals included. `unsaved` needs contains(std::string_view); `key_of`
// gives an item's key as a string that lives as long as the item.
template <typename T, typename Keys, typename KeyOf>
std::vector<T> lay_over(std::vector<T> theirs, const std::vector<T>& ours, const Keys& unsaved, KeyOf key_of) {
    std::map<std::string_view, std::vector<const T*>> mine;
    for (const auto& item : ours) {
        if (unsaved.contains(std::string_view(key_of(item)))) mine[key_of(item)].push_back(&item);
    }
    std::vector<T> out;
    out.reserve(theirs.size() + mine.size());
    auto put_mine = [&](std::string_view key) {
        auto it = mine.find(key);
        if (it == mine.end()) return;  // removed by us, or placed already
        for (const T* item : it->second) out.push_back(*item);
        mine.erase(it);
    };
    for (auto& item : theirs) {
        if (unsaved.contains(std::string_view(key_of(item)))) {
            put_mine(key_of(item));
        } else {
            out.push_back(std::move(item));
        }
    }
    for (const auto& item : ours) put_mine(key_of(item));
    return out;
}

}  // namespace tarvenix
