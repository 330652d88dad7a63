#include "json/reader.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "json/number.h"
#include "json/writer.h"

namespace tarvenix::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Out-of-range conversions only: from_chars leaves the value unset there, strtod tells an
// overflow (infinity) from an underflow (zero or a subnormal). The C locale keeps '.' the point.
template <typename F>
F convert_out_of_range(std::string_view text) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    std::string copy(text);
    if constexpr (std::is_same_v<F, float>) {
        return strtof_l(copy.c_str(), nullptr, c_locale);
    } else {
        return strtod_l(copy.c_str(), nullptr, c_locale);
    }
}

// The powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Digits read up to eight at once where eight bytes are left: the digits of an embedding's
// numbers are most of its text.
// The bytes of `w` less '0' each, the first byte in the lowest bits: how many of them, from
// the first, are digits. A byte that is none borrows from those after it only, so the first
// flagged byte is exact.
int leading_digits(std::uint64_t less_zeros) {
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    std::uint64_t none = ((less_zeros + 0x7676767676767676ULL) | less_zeros) & kHighs;
    return none == 0 ? 8 : std::countr_zero(none) / 8;
}

// The value of eight digits less '0' each, the first the most significant: pairs, fours, all.
std::uint64_t eight_digits_value(std::uint64_t w) {
    w = (w * 10) + (w >> 8);
    return (((w & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((w >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
}

constexpr std::uint64_t kPowersOfTen[] = {
    1,         10,         100,         1000,         10000,         100000,         1000000,         10000000,
    100000000, 1000000000, 10000000000, 100000000000, 1000000000000, 10000000000000, 100000000000000, 1000000000000000};

// Adds the digits from `q` on to `digits`; more than 19 of them wrap, which the caller refuses
// by their count.
const char* read_digits(const char* q, const char* end, std::uint64_t& digits) {
    while (end - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, sizeof w);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        std::uint64_t less_zeros = w - 0x3030303030303030ULL;
        int n = leading_digits(less_zeros);
        if (n == 0) return q;
        // The digits moved up to the top, zeros below them standing for leading zeros.
        digits = digits * kPowersOfTen[n] + eight_digits_value(less_zeros << (8 * (8 - n)));
        q += n;
        if (n < 8) return q;
    }
    for (; q != end && is_digit(*q); ++q) digits = digits * 10 + static_cast<unsigned>(*q - '0');
    return q;
}

// The form of nearly every element of an embedding, -?D+.D+ with at most seven digits before
// the point and fifteen after it, then a comma or the closing bracket, read in three looks at
// eight bytes: the same digits and power of ten as read_exact_number, so the same value.
// False, `p` unread, for any other form or where fewer than 26 bytes are left.
bool read_plain_decimal(const char*& p, const char* end, double& out) {
    if (end - p < 26) return false;
    const char* q = p;
    const bool negative = *q == '-';
    q += negative ? 1 : 0;
    auto less_zeros_at = [](const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        return w - 0x3030303030303030ULL;
    };
    auto value_of = [](std::uint64_t less_zeros, int n) { return eight_digits_value(less_zeros << (8 * (8 - n))); };
    std::uint64_t whole = less_zeros_at(q);
    const int n = leading_digits(whole);
    if (n == 0 || n == 8 || q[n] != '.' || (n > 1 && *q == '0')) return false;
    std::uint64_t digits = value_of(whole, n);
    q += n + 1;
    std::uint64_t part = less_zeros_at(q);
    int m = leading_digits(part);
    if (m == 0) return false;
    std::uint64_t fraction = value_of(part, m);
    if (m == 8) {
        std::uint64_t rest = less_zeros_at(q + 8);
        int more = leading_digits(rest);
        if (more == 8) return false;
        if (more > 0) fraction = fraction * kPowersOfTen[more] + value_of(rest, more);
        m += more;
    }
    q += m;
    // Ended by the next element or the array's end; more digits than a 64-bit sum holds go the
    // general way.
    if ((*q != ',' && *q != ']') || n + m > 19) return false;
    digits = digits * kPowersOfTen[m] + fraction;
    if (digits > (std::uint64_t{1} << 53)) return false;
    double value = digits == 0 ? 0.0 : static_cast<double>(digits) / kExactPowersOfTen[m];
    out = negative ? -value : value;
    p = q;
    return true;
}

// A well-formed number read in one pass, as most numbers on the wire are (an embedding's
// 1,536 of them in every turn): at most 19 significant digits, at most 2^53 in value, and a
// power of ten within 22 either way. Both are exact doubles, so their one rounded product
// or quotient is the nearest double, the one from_chars finds the long way. An integer is read
// as one, so "-0" is zero without a sign. Anything else, a malformed number included, is left
// to the general path: false, `p` unread.
bool read_exact_number(const char*& p, const char* end, double& out) {
    const char* q = p;
    bool negative = q != end && *q == '-';
    if (negative) ++q;
    if (q == end || !is_digit(*q)) return false;
    std::uint64_t digits = 0;
    int significant = 0;
    if (*q == '0') {
        ++q;
        if (q != end && is_digit(*q)) return false;
    } else {
        const char* from = q;
        q = read_digits(q, end, digits);
        significant = static_cast<int>(q - from);
    }
    int exponent = 0;
    bool integral = true;
    if (q != end && *q == '.') {
        integral = false;
        const char* point = ++q;
        if (q == end || !is_digit(*q)) return false;
        if (significant == 0) {
            while (q != end && *q == '0') ++q;
        }
        const char* from = q;
        q = read_digits(q, end, digits);
        significant += static_cast<int>(q - from);
        exponent = -static_cast<int>(q - point);
    }
    if (significant > 19) return false;
    if (q != end && (*q == 'e' || *q == 'E')) {
        integral = false;
        ++q;
        bool below = q != end && *q == '-';
        if (q != end && (*q == '-' || *q == '+')) ++q;
        if (q == end || !is_digit(*q)) return false;
        int written = 0;
        for (int count = 0; q != end && is_digit(*q); ++q) {
            if (++count > 4) return false;
            written = written * 10 + (*q - '0');
        }
        exponent += below ? -written : written;
    }
    double value = 0;
    if (digits != 0) {
        if (digits > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
        value = exponent < 0 ? static_cast<double>(digits) / kExactPowersOfTen[-exponent]
                             : static_cast<double>(digits) * kExactPowersOfTen[exponent];
    }
    out = negative && (value != 0 || !integral) ? -value : value;
    p = q;
    return true;
}

template <typename F>
F convert(std::string_view text) {
    F value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return convert_out_of_range<F>(text);
    return value;
}

// Length of the UTF-8 sequence that starts with `lead` and the bounds of its second byte;
// 0 for a byte that cannot start one.
size_t utf8_length(unsigned char lead, unsigned char& lo, unsigned char& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;  // no surrogates
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
        return 4;
    }
    return 0;
}

}  // namespace

std::string ReadError::text() const {
    std::string out;
    if (!path.empty()) {
        out += path;
        out += ": ";
    }
    out += message;
    out += " at line " + std::to_string(line) + " column " + std::to_string(column);
    return out;
}

double Number::as_double() const {
    switch (kind) {
        case Kind::Unsigned: return static_cast<double>(u);
        case Kind::Signed: return static_cast<double>(i);
        case Kind::Float: return f;
    }
    return f;
}

float Number::as_float() const { return convert<float>(text); }

std::string Number::describe() const {
    switch (kind) {
        case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
        case Kind::Signed: return "integer `" + std::to_string(i) + "`";
        case Kind::Float: break;
    }
    return "floating point `" + format_number(f) + "`";
}

int Reader::peek() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

bool Reader::at_end() { return peek() == -1; }

bool Reader::fail(ReadError::Kind kind, std::string message, std::size_t position) {
    error_kind_ = kind;
    error_message_ = std::move(message);
    error_pos_ = position;
    return false;
}

bool Reader::fail_syntax(std::string_view message) {
    return fail(ReadError::Kind::Syntax, std::string(message), pos_ < text_.size() ? pos_ + 1 : text_.size());
}

bool Reader::fail_syntax_here(std::string_view message) {
    return fail(ReadError::Kind::Syntax, std::string(message), pos_);
}

bool Reader::fail_data(std::string message) { return fail(ReadError::Kind::Data, std::move(message), pos_); }

bool Reader::fail_data_at(std::string message, std::size_t position) {
    return fail(ReadError::Kind::Data, std::move(message), position);
}

bool Reader::in_key(std::string_view key) {
    steps_.push_back({Step::Kind::Key, std::string(key), 0});
    return false;
}

bool Reader::in_index(std::size_t index) {
    steps_.push_back({Step::Kind::Index, {}, index});
    return false;
}

bool Reader::in_unknown() {
    steps_.push_back({Step::Kind::Unknown, {}, 0});
    return false;
}

ReadError Reader::take_error() {
    ReadError e;
    e.kind = error_kind_;
    e.message = std::move(error_message_);
    std::string_view before = text_.substr(0, error_pos_);
    size_t last_lf = before.rfind('\n');
    for (char c : before) e.line += c == '\n';
    e.column = last_lf == std::string_view::npos ? before.size() : before.size() - last_lf - 1;

    bool named = false;
    for (const Step& s : steps_) named |= s.kind != Step::Kind::Unknown;
    if (named) {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
            if (it->kind == Step::Kind::Index) {
                e.path += "[" + std::to_string(it->index) + "]";
                continue;
            }
            if (!e.path.empty()) e.path += '.';
            e.path += it->kind == Step::Kind::Key ? std::string_view(it->key) : std::string_view("?");
        }
    }
    steps_.clear();
    return e;
}

bool Reader::read_hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
        if (pos_ >= text_.size()) return fail_syntax(kEofString);
        int h = hex_value(static_cast<unsigned char>(text_[pos_]));
        if (h < 0) return fail_syntax("invalid escape");
        out = out * 16 + static_cast<unsigned>(h);
        ++pos_;
    }
    return true;
}

// After the backslash.
bool Reader::read_escape(std::string* out) {
    if (pos_ >= text_.size()) return fail_syntax(kEofString);
    char c = text_[pos_];
    char plain = 0;
    switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return fail_syntax("invalid escape");
    }
    ++pos_;
    if (plain != 0) {
        if (out) *out += plain;
        return true;
    }
    unsigned cp;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_syntax_here("invalid unicode code point");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate is only half of an escape: its trailing half must follow.
        for (char want : {'\\', 'u'}) {
            if (pos_ >= text_.size()) return fail_syntax(kEofString);
            if (text_[pos_] != want) return fail_syntax("unexpected end of hex escape");
            ++pos_;
        }
        unsigned low;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_syntax_here("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) utf8::append_code_point(*out, static_cast<char32_t>(cp));
    return true;
}

bool Reader::read_string_into(std::string* out) {
    ++pos_;  // the opening quotation mark
    for (;;) {
        size_t start = pos_;
        while (pos_ < text_.size()) {
            auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        if (out) out->append(text_, start, pos_ - start);
        if (pos_ >= text_.size()) return fail_syntax(kEofString);
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c == '\\') {
            ++pos_;
            if (!read_escape(out)) return false;
            continue;
        }
        if (c < 0x20) return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
        unsigned char lo, hi;
        size_t n = utf8_length(c, lo, hi);
        if (n == 0) return fail_syntax("invalid unicode code point");
        for (size_t k = 1; k < n; ++k) {
            if (pos_ + k >= text_.size()) {
                pos_ = text_.size();
                return fail_syntax(kEofString);
            }
            auto t = static_cast<unsigned char>(text_[pos_ + k]);
            if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return fail_syntax("invalid unicode code point");
        }
        if (out) out->append(text_, pos_, n);
        pos_ += n;
    }
}

bool Reader::read_string(std::string& out) { return read_string_into(&out); }

bool Reader::skip_number() {
    auto at = [&]() -> int { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; };
    auto digits_required = [&]() {
        int c = at();
        if (c == -1) return fail_syntax(kEofValue);
        if (!is_digit(c)) return fail_syntax("invalid number");
        while (is_digit(at())) ++pos_;
        return true;
    };
    if (at() == '-') ++pos_;
    if (at() == '0') {
        ++pos_;
        if (is_digit(at())) return fail_syntax("invalid number");
    } else if (!digits_required()) {
        return false;
    }
    if (at() == '.') {
        ++pos_;
        if (!digits_required()) return false;
    }
    if (at() == 'e' || at() == 'E') {
        ++pos_;
        if (at() == '+' || at() == '-') ++pos_;
        if (!digits_required()) return false;
    }
    return true;
}

bool Reader::read_number(Number& out) {
    size_t start = pos_;
    if (!skip_number()) return false;
    out.text = text_.substr(start, pos_ - start);
    const char* first = out.text.data();
    const char* last = first + out.text.size();
    bool integral = out.text.find_first_of(".eE") == std::string_view::npos;
    if (integral) {
        if (out.text[0] == '-') {
            if (std::from_chars(first, last, out.i).ec == std::errc()) {
                out.kind = Number::Kind::Signed;
                return true;
            }
        } else if (std::from_chars(first, last, out.u).ec == std::errc()) {
            out.kind = Number::Kind::Unsigned;
            return true;
        }
        // Integers beyond 64 bits are read as floating point.
    }
    out.kind = Number::Kind::Float;
    out.f = convert<double>(out.text);
    if (std::isinf(out.f)) return fail_syntax_here("number out of range");
    return true;
}

bool Reader::read_float(float& out) {
    size_t start = pos_;
    if (!skip_number()) return false;
    std::string_view text = text_.substr(start, pos_ - start);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc::result_out_of_range) return true;
    // Beyond a float's range: refused as read_number refuses it, else the C library's answer.
    if (std::isinf(convert<double>(text))) return fail_syntax_here("number out of range");
    out = convert_out_of_range<float>(text);
    return true;
}

bool Reader::read_double(double& out) {
    const char* p = text_.data() + pos_;
    if (read_exact_number(p, text_.data() + text_.size(), out)) {
        pos_ = static_cast<size_t>(p - text_.data());
        return true;
    }
    size_t start = pos_;
    if (!skip_number()) return false;
    std::string_view text = text_.substr(start, pos_ - start);
    out = convert<double>(text);
    if (std::isinf(out)) return fail_syntax_here("number out of range");
    // An integer is read as one, and "-0" as an integer is zero without a sign.
    if (out == 0 && text.find_first_of(".eE") == std::string_view::npos) out = 0;
    return true;
}

bool Reader::read_number_elements(std::vector<float>& out) {
    const char* const begin = text_.data();
    const char* const end = begin + text_.size();
    for (bool first = true;; first = false) {
        // The elements of an embedding stand packed, each number right after its comma and
        // right before the next one (or the bracket): read so in one go. Any other text goes
        // the general way, from where this left it.
        const char* p = begin + pos_;
        if (first || (p != end && *p == ',')) {
            if (!first) ++p;
            double value = 0;
            if (read_plain_decimal(p, end, value) ||
                (read_exact_number(p, end, value) && p != end && (*p == ',' || *p == ']'))) {
                out.push_back(static_cast<float>(value));
                pos_ = static_cast<std::size_t>(p - begin);
                continue;
            }
        }
        Next next = next_element(first);
        if (next == Next::Failed) return false;
        if (next == Next::End) return true;
        int c = peek();
        if (c == '-' || is_digit(c)) {
            double value = 0;
            if (!read_double(value)) return false;
            out.push_back(static_cast<float>(value));
        } else if (!skip_value()) {
            return false;
        }
    }
}

bool Reader::read_literal(int& out) {
    std::string_view word;
    switch (peek()) {
        case 't':
            word = "true";
            out = 1;
            break;
        case 'f':
            word = "false";
            out = 0;
            break;
        default: word = "null"; out = -1;
    }
    ++pos_;
    for (char want : word.substr(1)) {
        if (pos_ >= text_.size()) return fail_syntax(kEofValue);
        if (text_[pos_] != want) return fail_syntax("expected ident");
        ++pos_;
    }
    return true;
}

bool Reader::enter() {
    if (++depth_ > kMaxDepth) return fail_syntax_here("recursion limit exceeded");
    return true;
}

bool Reader::begin_array() {
    ++pos_;
    return enter();
}

bool Reader::begin_object() {
    ++pos_;
    return enter();
}

Reader::Next Reader::next_element(bool first) {
    int c = peek();
    if (c == ']') {
        ++pos_;
        end_container();
        return Next::End;
    }
    if (!first) {
        if (c == -1) return fail_syntax(kEofList), Next::Failed;
        if (c != ',') return fail_syntax("expected `,` or `]`"), Next::Failed;
        ++pos_;
        c = peek();
        if (c == ']') return fail_syntax("trailing comma"), Next::Failed;
    }
    if (c == -1) return fail_syntax(kEofList), Next::Failed;
    return Next::Item;
}

Reader::Next Reader::next_key(bool first, std::string& key) {
    int c = peek();
    if (c == '}') {
        ++pos_;
        end_container();
        return Next::End;
    }
    if (!first) {
        if (c == -1) return fail_syntax(kEofObject), Next::Failed;
        if (c != ',') return fail_syntax("expected `,` or `}`"), Next::Failed;
        ++pos_;
        c = peek();
        if (c == '}') return fail_syntax("trailing comma"), Next::Failed;
    }
    if (c == -1) return fail_syntax(kEofObject), Next::Failed;
    if (c != '"') return fail_syntax("key must be a string"), Next::Failed;
    key.clear();
    return read_string(key) ? Next::Item : Next::Failed;
}

bool Reader::expect_colon() {
    int c = peek();
    if (c == ':') {
        ++pos_;
        return true;
    }
    return fail_syntax(c == -1 ? kEofObject : "expected `:`");
}

bool Reader::read_any(nlohmann::json& out) {
    int c = peek();
    switch (c) {
        case -1: return fail_syntax(kEofValue);
        case '"': {
            std::string s;
            if (!read_string(s)) return false;
            out = std::move(s);
            return true;
        }
        case 't':
        case 'f':
        case 'n': {
            int v;
            if (!read_literal(v)) return false;
            out = v < 0 ? nlohmann::json(nullptr) : nlohmann::json(v == 1);
            return true;
        }
        case '[': {
            if (!begin_array()) return false;
            out = nlohmann::json::array();
            for (bool first = true;; first = false) {
                Next next = next_element(first);
                if (next == Next::End) return true;
                if (next == Next::Failed) return false;
                out.push_back(nullptr);
                if (!read_any(out.back())) return false;
            }
        }
        case '{': {
            if (!begin_object()) return false;
            out = nlohmann::json::object();
            std::string key;
            for (bool first = true;; first = false) {
                Next next = next_key(first, key);
                if (next == Next::End) return true;
                if (next == Next::Failed || !expect_colon()) return false;
                nlohmann::json member;
                if (!read_any(member)) return false;
                out[key] = std::move(member);  // the later of two equal keys wins
            }
        }
        default:
            if (c != '-' && !is_digit(c)) return fail_syntax("expected value");
            Number n;
            if (!read_number(n)) return false;
            switch (n.kind) {
                case Number::Kind::Unsigned: out = n.u; break;
                case Number::Kind::Signed: out = n.i; break;
                case Number::Kind::Float: out = n.f; break;
            }
            return true;
    }
}

// Iterative: a skipped value may nest without limit.
bool Reader::skip_value() {
    std::string open;  // the brackets of the containers being skipped
    for (;;) {
        // A value.
        int c = peek();
        if (c == '[' || c == '{') {
            ++pos_;
            int close = peek();
            if (close == (c == '[' ? ']' : '}')) {
                ++pos_;
            } else if (c == '[') {
                if (close == -1) return fail_syntax(kEofList);
                open += '[';
                continue;
            } else {
                if (close == -1) return fail_syntax(kEofObject);
                if (close != '"') return fail_syntax("key must be a string");
                if (!read_string_into(nullptr) || !expect_colon()) return false;
                open += '{';
                continue;
            }
        } else if (c == '"') {
            if (!read_string_into(nullptr)) return false;
        } else if (c == 't' || c == 'f' || c == 'n') {
            int v;
            if (!read_literal(v)) return false;
        } else if (c == '-' || is_digit(c)) {
            // Checked, not converted; only an exponent or a mantissa of hundreds of digits can
            // leave the range of double, so only those still pay for a conversion.
            size_t start = pos_;
            if (!skip_number()) return false;
            auto text = text_.substr(start, pos_ - start);
            if ((text.size() > 300 || text.find_first_of("eE") != std::string_view::npos) &&
                std::isinf(convert<double>(text))) {
                return fail_syntax_here("number out of range");
            }
        } else {
            return fail_syntax(c == -1 ? kEofValue : "expected value");
        }
        // After a value: close containers until one has another member.
        for (;;) {
            if (open.empty()) return true;
            bool array = open.back() == '[';
            c = peek();
            if (c == (array ? ']' : '}')) {
                ++pos_;
                open.pop_back();
                continue;
            }
            if (c == -1) return fail_syntax(array ? kEofList : kEofObject);
            if (c != ',') return fail_syntax(array ? "expected `,` or `]`" : "expected `,` or `}`");
            ++pos_;
            c = peek();
            if (c == (array ? ']' : '}')) return fail_syntax("trailing comma");
            if (array) {
                if (c == -1) return fail_syntax(kEofList);
            } else {
                if (c == -1) return fail_syntax(kEofObject);
                if (c != '"') return fail_syntax("key must be a string");
                if (!read_string_into(nullptr) || !expect_colon()) return false;
            }
            break;
        }
    }
}

bool Reader::invalid_type(std::string_view expected) {
    std::string found;
    int c = peek();
    size_t start = pos_;
    switch (c) {
        case -1: return fail_syntax(kEofValue);
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        case '"': {
            std::string s;
            if (!read_string(s)) return false;
            found = "string ";
            append_string(found, s);
            break;
        }
        case 't':
        case 'f':
        case 'n': {
            int v;
            if (!read_literal(v)) return false;
            found = v < 0 ? "null" : v == 1 ? "boolean `true`" : "boolean `false`";
            break;
        }
        default: {
            if (c != '-' && !is_digit(c)) return fail_syntax("expected value");
            Number n;
            if (!read_number(n)) return false;
            found = n.describe();
        }
    }
    std::string message = "invalid type: " + found + ", expected " + std::string(expected);
    // Containers are named where they open, scalars after their last byte.
    return fail_data_at(std::move(message), c == '[' || c == '{' ? start : pos_);
}

}  // namespace tarvenix::json
