// One walk of a model server's reply to the value a few steps in, without a tree of the rest.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace tarvenix::models {

// Reads the value at the reader, which stands where `way` leads from, as walking a parsed tree
// would find it: a step is an object's member by its key (the later of two members of one key,
// as in the tree), or an array's first element when the step is empty. `out` is cleared at
// every step, and with `way` used up `leaf(r, out)` reads the value there; every other value
// is passed over. False when the text is not well-formed.
template <typename Out, typename Leaf>
bool read_along(json::Reader& r, std::span<const std::string_view> way, Out& out, const Leaf& leaf) {
    using Next = json::Reader::Next;
    out.clear();
    if (way.empty()) return leaf(r, out);
    int c = r.peek();
    if (c == '[' && way[0].empty()) {
        if (!r.begin_array()) return false;
        for (bool first = true;; first = false) {
            Next next = r.next_element(first);
            if (next == Next::Failed) return false;
            if (next == Next::End) return true;
            if (!(first ? read_along(r, way.subspan(1), out, leaf) : r.skip_value())) return false;
        }
    }
    if (c == '{' && !way[0].empty()) {
        if (!r.begin_object()) return false;
        std::string key;
        for (bool first = true;; first = false) {
            Next next = r.next_key(first, key);
            if (next == Next::Failed) return false;
            if (next == Next::End) return true;
            if (!r.expect_colon()) return false;
            if (!(key == way[0] ? read_along(r, way.subspan(1), out, leaf) : r.skip_value())) return false;
        }
    }
    return r.skip_value();
}

}  // namespace tarvenix::models
