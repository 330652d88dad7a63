/*
 * Reads and writes any record through its RecordShape, so one untyped routine serves every record
 * type. read_record picks the object or array form from the next byte; each field then reads
 * itself into the record through the void pointer, which must point to the type the shape was
 * built for. Failures return false up the call chain, each level adding its path step. Fields read
 * before a failure stay changed.
 */
#include "json/record.h"

#include <stdexcept>

namespace tarvenix::json::detail {
namespace {

constexpr std::size_t kMaxFields = 64;  // presence is kept in one 64-bit mask

bool read_object_form(Reader& r, const RecordShape& shape, void* record) {
    if (!r.begin_object()) return false;
    std::uint64_t seen = 0;
    std::string key;
    for (bool first = true;; first = false) {
        Reader::Next next = r.next_key(first, key);
        if (next == Reader::Next::End) break;
        if (next == Reader::Next::Failed) return r.in_unknown();
        std::size_t index;
        // index means something only when f is not null, so both uses below test f first.
        const FieldBase* f = shape.find(key, index);
        // A repeated field is refused before its value is read, null or not.
        if (f && (seen >> index & 1)) return r.fail_data("duplicate field `" + key + "`");
        if (!r.expect_colon()) return false;
        if (!f) {
            if (!r.skip_value()) return r.in_key(key);
            continue;
        }
        seen |= std::uint64_t{1} << index;
        if (!f->read(r, record)) return r.in_key(f->key());
    }
    // Runs only after the closing brace, since keys come in any order. With three fields and seen
    // at binary 101, only field 1 is handled here.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (seen >> i & 1) continue;
        const FieldBase& f = *shape.fields[i];
        if (f.required()) return r.fail_data("missing field `" + std::string(f.key()) + "`");
        f.set_absent(record);
    }
    return true;
}

bool read_array_form(Reader& r, const RecordShape& shape, void* record) {
    if (!r.begin_array()) return false;
    const std::size_t n = shape.fields.size();
    for (std::size_t i = 0; i < n; ++i) {
        Reader::Next next = r.next_element(i == 0);
        if (next == Reader::Next::Failed) return false;
        if (next == Reader::Next::End) {
            // For a three-field record, [1,2] ends at i = 2 and reports "invalid length 2".
            return r.fail_data("invalid length " + std::to_string(i) + ", expected " + shape.array_text);
        }
        if (!shape.fields[i]->read(r, record)) return r.in_index(i);
    }
    // Every field has its element: the array must close now.
    int c = r.peek();
    // A record without fields skips the loop and accepts [] here. The level begin_array counted
    // must be given back.
    if (c == ']') {
        r.advance();
        r.end_container();
        return true;
    }
    if (c == ',') {
        r.advance();
        c = r.peek();
        if (c == ']') return r.fail_syntax("trailing comma");
    }
    return r.fail_syntax(c == -1 ? "EOF while parsing a list" : "trailing characters");
}

}  // namespace

RecordShape::RecordShape(std::string_view record_name, std::vector<std::shared_ptr<const FieldBase>> list)
    : name(record_name), fields(std::move(list)) {
    // Keeps every index at 63 or less, as shifting the 64-bit mask by 64 would be undefined.
    if (fields.size() > kMaxFields) throw std::length_error("a record has at most 64 fields");
    array_text =
        "struct " + name + " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements");
}

const FieldBase* RecordShape::find(std::string_view key, std::size_t& index) const {
    for (index = 0; index < fields.size(); ++index) {
        if (fields[index]->key() == key) return fields[index].get();
    }
    return nullptr;
}

bool read_record(Reader& r, const RecordShape& shape, void* record) {
    switch (r.peek()) {
        case '{': return read_object_form(r, shape, record);
        case '[': return read_array_form(r, shape, record);
        default: return r.invalid_type("struct " + shape.name);
    }
}

void write_record(Writer& w, const RecordShape& shape, const void* record) {
    w.begin_object();
    // Every key is written; an empty optional becomes null.
    for (const auto& f : shape.fields) {
        w.key(f->key());
        f->write(w, record);
    }
    w.end_object();
}

}  // namespace tarvenix::json::detail
