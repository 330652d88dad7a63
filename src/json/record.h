// Typed reading and writing: scalars, optionals, lists, free JSON values and records that
// declare their fields once.
//
//   struct ChatRequest {
//       std::string message;
//       std::string agent;
//       std::optional<std::string> session_id;
//   };
//   inline json::Fields<ChatRequest> json_fields(json::Tag<ChatRequest>) {
//       return {"ChatRequest", {json::field("message", &ChatRequest::message),
//                               json::field("agent", &ChatRequest::agent),
//                               json::field("session_id", &ChatRequest::session_id)}};
//   }
//
//   Result<ChatRequest> r = json::read<ChatRequest>(text);   // error: the message with path and position
//   std::string text = json::write(request);                 // keys in declaration order
//
// A member of a std::optional type is optional (a missing key or null: no value); every other
// member is required unless it names a value for a missing key with .if_absent(v). A record
// is read from an object (keys in any order, unknown keys skipped, a known key twice refused)
// or from an array of its field values in declaration order. json_fields is found by
// argument-dependent lookup, so it may live beside the record or in this namespace.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tarvenix::json {

// How a type is read and written: static read(Reader&, T&), write(Writer&, const T&) and
// expected(), the kind that failure texts name.
template <typename T>
struct Value;

template <typename T>
struct Tag {};

template <typename T>
class Fields;

template <typename T>
concept Record = requires {
    { json_fields(Tag<T>{}) } -> std::convertible_to<Fields<T>>;
};

namespace detail {

class FieldBase {
public:
    FieldBase(std::string_view key, bool required) : key_(key), required_(required) {}
    virtual ~FieldBase() = default;

    std::string_view key() const { return key_; }
    bool required() const { return required_; }

    virtual bool read(Reader& r, void* record) const = 0;
    virtual void write(Writer& w, const void* record) const = 0;
    // The key is missing: the value named for that case, else no value.
    virtual void set_absent(void* record) const = 0;
    // A text from a query string; false when the member holds no text.
    virtual bool assign_text(void* record, std::string&& text) const = 0;
    virtual std::string expected() const = 0;
    // The member inside a record and its static type, for readers and writers of other formats.
    virtual void* member(void* record) const = 0;
    const void* member(const void* record) const { return member(const_cast<void*>(record)); }
    virtual const std::type_info& type() const = 0;

private:
    std::string_view key_;
    bool required_;
};

struct RecordShape {
    std::string name;        // "ChatRequest"
    std::string array_text;  // "struct ChatRequest with 3 elements"
    std::vector<std::shared_ptr<const FieldBase>> fields;

    RecordShape(std::string_view record_name, std::vector<std::shared_ptr<const FieldBase>> list);
    const FieldBase* find(std::string_view key, std::size_t& index) const;
};

bool read_record(Reader& r, const RecordShape& shape, void* record);
void write_record(Writer& w, const RecordShape& shape, const void* record);

template <typename M>
inline constexpr bool is_optional = false;
template <typename U>
inline constexpr bool is_optional<std::optional<U>> = true;

template <typename T, typename M>
class FieldImpl final : public FieldBase {
public:
    FieldImpl(std::string_view key, M T::*member, std::optional<M> absent, std::optional<ExponentSign> exponent_sign)
        : FieldBase(key, !is_optional<M> && !absent),
          member_(member),
          absent_(std::move(absent)),
          exponent_sign_(exponent_sign) {}

    bool read(Reader& r, void* record) const override { return Value<M>::read(r, static_cast<T*>(record)->*member_); }
    void write(Writer& w, const void* record) const override {
        if (!exponent_sign_) {
            Value<M>::write(w, static_cast<const T*>(record)->*member_);
            return;
        }
        ExponentSign before = w.set_exponent_sign(*exponent_sign_);
        Value<M>::write(w, static_cast<const T*>(record)->*member_);
        w.set_exponent_sign(before);
    }
    void set_absent(void* record) const override { static_cast<T*>(record)->*member_ = absent_ ? *absent_ : M{}; }
    bool assign_text(void* record, std::string&& text) const override {
        if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
            static_cast<T*>(record)->*member_ = std::move(text);
            return true;
        } else {
            return false;
        }
    }
    std::string expected() const override { return Value<M>::expected(); }
    void* member(void* record) const override { return &(static_cast<T*>(record)->*member_); }
    const std::type_info& type() const override { return typeid(M); }

private:
    M T::*member_;
    std::optional<M> absent_;
    std::optional<ExponentSign> exponent_sign_;  // none: the writer's own
};

}  // namespace detail

// One field of a record: its key, its member and what a missing key means.
template <typename T>
class Field {
public:
    explicit Field(std::shared_ptr<const detail::FieldBase> impl) : impl_(std::move(impl)) {}
    const std::shared_ptr<const detail::FieldBase>& impl() const { return impl_; }

private:
    std::shared_ptr<const detail::FieldBase> impl_;
};

template <typename T, typename M>
class FieldSpec {
public:
    FieldSpec(std::string_view key, M T::*member) : key_(key), member_(member) {}

    // The value a missing key gives; the field is then not required. For an optional member,
    // null still gives no value.
    FieldSpec if_absent(M value) const {
        FieldSpec copy = *this;
        copy.absent_ = std::move(value);
        return copy;
    }

    // Numbers of this field written with the sign of every exponent (1e+16).
    FieldSpec with_exponent_sign() const {
        FieldSpec copy = *this;
        copy.exponent_sign_ = ExponentSign::Always;
        return copy;
    }

    operator Field<T>() const {
        return Field<T>(std::make_shared<detail::FieldImpl<T, M>>(key_, member_, absent_, exponent_sign_));
    }

private:
    std::string_view key_;  // a literal: it outlives the descriptor
    M T::*member_;
    std::optional<M> absent_;
    std::optional<ExponentSign> exponent_sign_;
};

template <typename T, typename M>
FieldSpec<T, M> field(std::string_view key, M T::*member) {
    return {key, member};
}

// The fields of a record in declaration order, which is the order of its array form and of
// the keys written.
template <typename T>
class Fields {
public:
    Fields(std::string_view name, std::initializer_list<Field<T>> fields) : shape_(name, impls(fields)) {}
    const detail::RecordShape& shape() const { return shape_; }

private:
    static std::vector<std::shared_ptr<const detail::FieldBase>> impls(std::initializer_list<Field<T>> fields) {
        std::vector<std::shared_ptr<const detail::FieldBase>> out;
        for (const Field<T>& f : fields) out.push_back(f.impl());
        return out;
    }
    detail::RecordShape shape_;
};

// The descriptors of a record, built once.
template <Record T>
const detail::RecordShape& shape_of() {
    static const Fields<T> fields = json_fields(Tag<T>{});
    return fields.shape();
}

template <Record T>
struct Value<T> {
    static std::string expected() { return "struct " + shape_of<T>().name; }
    static bool read(Reader& r, T& out) { return detail::read_record(r, shape_of<T>(), &out); }
    static void write(Writer& w, const T& v) { detail::write_record(w, shape_of<T>(), &v); }
};

template <>
struct Value<std::string> {
    static std::string expected() { return "a string"; }
    static bool read(Reader& r, std::string& out) {
        if (r.peek() != '"') return r.invalid_type("a string");
        out.clear();
        return r.read_string(out);
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Value<bool> {
    static std::string expected() { return "a boolean"; }
    static bool read(Reader& r, bool& out) {
        int c = r.peek();
        if (c != 't' && c != 'f') return r.invalid_type("a boolean");
        int v;
        if (!r.read_literal(v)) return false;
        out = v == 1;
        return true;
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

namespace detail {

inline bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

template <typename I>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

}  // namespace detail

template <typename I>
requires(std::integral<I> && !std::same_as<I, bool>) struct Value<I> {
    static std::string expected() { return std::string(detail::integer_name<I>()); }
    static bool read(Reader& r, I& out) {
        constexpr std::string_view name = detail::integer_name<I>();
        if (!detail::starts_number(r.peek())) return r.invalid_type(name);
        Number n;
        if (!r.read_number(n)) return false;
        bool fits = false;
        switch (n.kind) {
            case Number::Kind::Float:
                return r.fail_data("invalid type: " + n.describe() + ", expected " + std::string(name));
            case Number::Kind::Unsigned:
                fits = n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
                out = static_cast<I>(n.u);
                break;
            case Number::Kind::Signed:
                if constexpr (std::is_signed_v<I>) fits = n.i >= std::numeric_limits<I>::min();
                out = static_cast<I>(n.i);
                break;
        }
        if (!fits) return r.fail_data("invalid value: " + n.describe() + ", expected " + std::string(name));
        return true;
    }
    static void write(Writer& w, I v) {
        if constexpr (std::is_signed_v<I>) {
            w.integer(static_cast<std::int64_t>(v));
        } else {
            w.integer(static_cast<std::uint64_t>(v));
        }
    }
};

template <>
struct Value<double> {
    static std::string expected() { return "f64"; }
    static bool read(Reader& r, double& out) {
        if (!detail::starts_number(r.peek())) return r.invalid_type("f64");
        Number n;
        if (!r.read_number(n)) return false;
        out = n.as_double();
        return true;
    }
    static void write(Writer& w, double v) { w.number(v); }
};

template <>
struct Value<float> {
    static std::string expected() { return "f32"; }
    static bool read(Reader& r, float& out) {
        if (!detail::starts_number(r.peek())) return r.invalid_type("f32");
        return r.read_float(out);
    }
    static void write(Writer& w, float v) { w.number(v); }
};

template <typename U>
struct Value<std::optional<U>> {
    static std::string expected() { return Value<U>::expected(); }
    static bool read(Reader& r, std::optional<U>& out) {
        if (r.peek() == 'n') {
            int v;
            if (!r.read_literal(v)) return false;
            out.reset();
            return true;
        }
        return Value<U>::read(r, out.emplace());
    }
    static void write(Writer& w, const std::optional<U>& v) {
        if (v) {
            Value<U>::write(w, *v);
        } else {
            w.null();
        }
    }
};

template <typename U>
struct Value<std::vector<U>> {
    static std::string expected() { return "a sequence"; }
    static bool read(Reader& r, std::vector<U>& out) {
        if (r.peek() != '[') return r.invalid_type("a sequence");
        if (!r.begin_array()) return false;
        out.clear();
        for (std::size_t i = 0;; ++i) {
            Reader::Next next = r.next_element(i == 0);
            if (next == Reader::Next::End) return true;
            if (next == Reader::Next::Failed) return false;
            if (!Value<U>::read(r, out.emplace_back())) return r.in_index(i);
        }
    }
    static void write(Writer& w, const std::vector<U>& v) {
        if constexpr (std::is_same_v<U, float>) {
            w.numbers(v);  // embeddings: thousands of numbers
        } else {
            w.begin_array();
            for (const U& item : v) Value<U>::write(w, item);
            w.end_array();
        }
    }
};

// A free JSON value: any well-formed value, null included. Failures inside it are reported at
// the path of the field that holds it.
template <>
struct Value<nlohmann::json> {
    static std::string expected() { return "any value"; }
    static bool read(Reader& r, nlohmann::json& out) { return r.read_any(out); }
    static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

// Maps are written as objects in their own iteration order (a hash map's is not defined).
template <typename V, typename Compare>
struct Value<std::map<std::string, V, Compare>> {
    static void write(Writer& w, const std::map<std::string, V, Compare>& m) {
        w.begin_object();
        for (const auto& [k, v] : m) {
            w.key(k);
            Value<V>::write(w, v);
        }
        w.end_object();
    }
};

template <typename V, typename Hash, typename Eq>
struct Value<std::unordered_map<std::string, V, Hash, Eq>> {
    static void write(Writer& w, const std::unordered_map<std::string, V, Hash, Eq>& m) {
        w.begin_object();
        for (const auto& [k, v] : m) {
            w.key(k);
            Value<V>::write(w, v);
        }
        w.end_object();
    }
};

template <typename T>
void Writer::value(const T& v) {
    Value<T>::write(*this, v);
}

// What may stand after the value.
enum class Rest {
    Blank,    // only white space, else "trailing characters"
    Ignored,  // not examined (request bodies)
};

template <typename T>
std::expected<T, ReadError> parse(std::string_view text, Rest rest = Rest::Blank) {
    Reader r(text);
    T value{};
    if (!Value<T>::read(r, value)) return std::unexpected(r.take_error());
    if (rest == Rest::Blank && !r.at_end()) {
        r.fail_syntax("trailing characters");
        return std::unexpected(r.take_error());
    }
    return value;
}

// The whole text as one T; the error's message is ReadError::text().
template <typename T>
Result<T> read(std::string_view text) {
    auto value = parse<T>(text);
    if (!value) return fail(value.error().text());
    return std::move(*value);
}

template <typename T>
std::string write(const T& value) {
    std::string out;
    Writer w(out);
    Value<T>::write(w, value);
    return out;
}

template <typename T>
std::string write_pretty(const T& value) {
    std::string out;
    Writer w(out, Writer::Style::Pretty);
    Value<T>::write(w, value);
    return out;
}

}  // namespace tarvenix::json
