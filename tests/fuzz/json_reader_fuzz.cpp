// Feeds arbitrary bytes to the JSON reader as free values, records, request bodies and query
// strings. Whatever it accepts must write back to text that reads again to the same text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/body.h"

namespace {

using namespace tarvenix;

struct Inner {
    bool enabled = false;
    std::uint64_t jitter = 0;
    std::string interval;
};
json::Fields<Inner> json_fields(json::Tag<Inner>) {
    return {"Inner",
            {json::field("enabled", &Inner::enabled), json::field("jitter", &Inner::jitter),
             json::field("interval", &Inner::interval)}};
}

// Brings together the kinds of member the reader has to handle: optional and required, narrow and
// wide integers, double and float, nested records, lists of them and free JSON.
struct Outer {
    std::string name;
    std::optional<std::string> agent;
    std::optional<std::uint16_t> port;
    std::int32_t flag = 0;
    std::int64_t at = 0;
    double amount = 0;
    std::vector<float> embedding;
    std::vector<std::string> ids;
    Inner inner;
    std::vector<Inner> items;
    nlohmann::json meta;
};
// Some fields have a fallback for a missing key and others do not, so both paths of the reader get
// exercised.
json::Fields<Outer> json_fields(json::Tag<Outer>) {
    return {"Outer",
            {json::field("name", &Outer::name), json::field("agent", &Outer::agent).if_absent("Alpha"),
             json::field("port", &Outer::port).if_absent(1627), json::field("flag", &Outer::flag),
             json::field("at", &Outer::at), json::field("amount", &Outer::amount),
             json::field("embedding", &Outer::embedding), json::field("ids", &Outer::ids).if_absent({}),
             json::field("inner", &Outer::inner).if_absent(Inner{}), json::field("items", &Outer::items).if_absent({}),
             json::field("meta", &Outer::meta).if_absent(nullptr)}};
}

struct Query {
    std::string mode;
    std::optional<std::string> session_id;
};
// The first key contains a dot and differs from its member's name.
json::Fields<Query> json_fields(json::Tag<Query>) {
    return {"Query", {json::field("hub.mode", &Query::mode), json::field("session_id", &Query::session_id)}};
}

// Aborts instead of using assert(), so the check also holds in builds with NDEBUG, and the fuzzer
// records the input as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

// Floats beyond 32 bits become infinities, which are written as null and do not read back.
template <typename T>
bool writable(const T&) {
    return true;
}
// Needed for Outer alone, the one record here with float members. For example, 1e39 in "embedding"
// is beyond the float limit of about 3.4e38.
template <>
bool writable(const Outer& v) {
    for (float f : v.embedding) {
        if (!std::isfinite(f)) return false;
    }
    return true;
}

// Accepted input writes back to text that reads again and writes the same.
template <typename T>
void round_trip(std::string_view text) {
    // Each text is read under both rules for what may follow the value, since input refused by one
    // may be accepted by the other.
    for (auto rest : {json::Rest::Blank, json::Rest::Ignored}) {
        auto value = json::parse<T>(text, rest);
        if (!value) {
            const json::ReadError& e = value.error();
            // A refusal is checked too: it must carry a message, a line counted from 1 and a
            // column no larger than the input's size.
            check(!e.message.empty() && e.line >= 1 && e.column <= text.size());
            check(!e.text().empty());
            continue;
        }
        if (!writable(*value)) continue;
        for (auto style : {json::Writer::Style::Compact, json::Writer::Style::Pretty}) {
            std::string first;
            json::Writer(first, style).value(*value);
            // The input itself is no yardstick, as its spacing may differ from the writer's. So
            // the first writing is read back and written again in the same style, and the two
            // writings are compared.
            auto again = json::parse<T>(first);
            check(again.has_value());
            std::string second;
            json::Writer(second, style).value(*again);
            check(first == second);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bytes have no terminating null, so the view's size is the only bound a reader may rely
    // on.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<nlohmann::json>(text);
    round_trip<Outer>(text);
    // The calls after this one drop their results: they only have to survive any bytes.
    round_trip<std::vector<Inner>>(text);
    (void)web::extract_json_body<Outer>("application/json", text);
    (void)web::extract_query<Query>(text);
    (void)web::decode_path_param("p", text);
    (void)web::is_json_content_type(text);
    return 0;
}
