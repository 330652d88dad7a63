/*
 * Turns the content type, query string and path parameters of a request into checked values, or
 * into the status and text of a refusal. The templates in the header call refuse_content_type
 * before they look at the body, then the refusal that fits the step that failed: reading, length
 * or JSON. Query strings take their own path: read_query_fields splits and decodes the pairs and
 * stores them through the record's shape, with no JSON parse. No state is kept between calls.
 */
#include "web/body.h"

#include "common/ascii.h"
#include "common/http_syntax.h"
#include "common/utf8.h"

namespace tarvenix::web {
// The request helpers are written in terms of the JSON reader and its record fields.
using namespace json;
using namespace json::detail;

namespace {

// Media type grammar: type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ).
class MediaType {
public:
    explicit MediaType(std::string_view text) : s_(text) {}

    // Moves i_ forward once over the whole text, so is_json() has a meaning only after this
    // returned true. Empty parameters are accepted: in "application/json; ;charset=utf-8" the
    // second ";" leads to the continue and is consumed by the next turn. A trailing ";" passes the
    // same way.
    bool parse() {
        skip_ows();
        type_ = token();
        if (type_.empty() || !eat('/')) return false;
        subtype_ = token();
        if (subtype_.empty()) return false;
        for (;;) {
            skip_ows();
            if (i_ == s_.size()) return true;
            if (!eat(';')) return false;
            skip_ows();
            if (i_ == s_.size() || s_[i_] == ';') continue;
            if (token().empty() || !eat('=')) return false;
            if (i_ < s_.size() && s_[i_] == '"') {
                if (!quoted()) return false;
            } else if (token().empty()) {
                return false;
            }
        }
    }

    bool is_json() const {
        if (!ascii::iequals(type_, "application")) return false;
        // The last "+" decides: "problem+json" is compared as "json", while a subtype without "+"
        // is compared whole.
        size_t plus = subtype_.rfind('+');
        return ascii::iequals(plus == std::string_view::npos ? subtype_ : subtype_.substr(plus + 1), "json");
    }

private:
    void skip_ows() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    bool eat(char c) {
        if (i_ >= s_.size() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    std::string_view token() {
        size_t start = i_;
        while (i_ < s_.size() && http_syntax::is_token_char(s_[i_])) ++i_;
        return s_.substr(start, i_ - start);
    }
    // Called with i_ on the opening quote. A backslash takes the next character with it, so an
    // escaped quote does not end the string; text that ends before the closing quote makes the
    // whole media type invalid.
    bool quoted() {
        ++i_;
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '"') return true;
            if (c == '\\') {
                if (i_ >= s_.size()) return false;
                ++i_;
            }
        }
        return false;
    }

    std::string_view s_;
    size_t i_ = 0;
    std::string_view type_, subtype_;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX sequences decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_blank) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Both digits must lie inside the text, so a "%4" at the end is copied unchanged. "%41"
        // gives 4 * 16 + 1 = 65, the letter A. Decoded output is not scanned again: "%2541"
        // becomes "%41".
        if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> header) {
    if (!header) return false;
    // Refuses control and non-ASCII bytes anywhere in the header, even inside a quoted parameter,
    // where quoted() would accept them.
    for (char c : *header) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    MediaType type(*header);
    return type.parse() && type.is_json();
}

namespace detail {

std::optional<Rejection> refuse_content_type(std::optional<std::string_view> header) {
    if (is_json_content_type(header)) return std::nullopt;
    return Rejection{415, "Expected request with `Content-Type: application/json`"};
}

Rejection refuse_too_long() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

Rejection refuse_body(const BodyError& error) {
    if (error.too_long) return refuse_too_long();
    return {400, "Failed to buffer the request body: " + error.text};
}

// Text that is not JSON gets 400; any other read error, where the value does not fit the type,
// gets 422.
Rejection refuse_json(const json::ReadError& error) {
    if (error.kind == json::ReadError::Kind::Syntax) {
        return {400, "Failed to parse the request body as JSON: " + error.text()};
    }
    return {422, "Failed to deserialize the JSON body into the target type: " + error.text()};
}

Rejection refuse_query(const Error& error) { return {400, "Failed to deserialize query string: " + error.message()}; }

Status read_query_fields(const json::detail::RecordShape& shape, void* record, std::string_view query) {
    // One bit per field index, which limits a record to 64 fields. It catches repeated keys in the
    // first loop and finds the absent fields in the second.
    std::uint64_t seen = 0;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        // Decoding comes after the split, so an escaped separator stays data: "q=a%26b" is one
        // pair with the value "a&b". Invalid UTF-8 is replaced here, whereas decode_path_param
        // refuses it. A key without "=" counts as having an empty value.
        std::string key = utf8::lossy(percent_decode(pair.substr(0, eq), true));
        std::string value =
            eq == std::string_view::npos ? std::string() : utf8::lossy(percent_decode(pair.substr(eq + 1), true));
        size_t index;
        const FieldBase* f = shape.find(key, index);
        if (!f) continue;
        if (seen >> index & 1) return fail("duplicate field `" + key + "`");
        seen |= std::uint64_t{1} << index;
        // The quoted copy is made first because assign_text is handed the value by move, and the
        // error message still needs it.
        std::string quoted;
        append_string(quoted, value);
        if (!f->assign_text(record, std::move(value))) {
            return fail("invalid type: string " + quoted + ", expected " + f->expected());
        }
    }
    // Runs after all pairs are read, since a field may stand anywhere in the query. The first
    // required field missing in shape order is the one reported.
    for (size_t i = 0; i < shape.fields.size(); ++i) {
        if (seen >> i & 1) continue;
        const FieldBase& f = *shape.fields[i];
        if (f.required()) return fail("missing field `" + std::string(f.key()) + "`");
        f.set_absent(record);
    }
    return {};
}

}  // namespace detail

std::expected<std::string, Rejection> decode_path_param(std::string_view name, std::string_view raw) {
    std::string decoded = percent_decode(raw, false);
    if (!utf8::is_valid(decoded)) {
        return std::unexpected(Rejection{400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"});
    }
    return decoded;
}

}  // namespace tarvenix::web
