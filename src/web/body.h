// Request input for the HTTP API, independent of the server: JSON bodies, query strings and
// path parameters turned into typed values, or into the plain-text rejection the request gets
// instead; and JSON answers.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "json/record.h"

namespace tarvenix::web {

inline constexpr std::size_t kMaxBodyBytes = 2'097'152;

// A request refused before its handler runs; the body is sent as plain text.
struct Rejection {
    static constexpr std::string_view kContentType = "text/plain; charset=utf-8";
    int status = 400;
    std::string body;
};

struct Answer {
    static constexpr std::string_view kContentType = "application/json";
    int status = 200;
    std::string body;
};

// Why a request body could not be read.
struct BodyError {
    bool too_long = false;  // more than the limit arrived
    std::string text;       // otherwise: the transport's error text
};

// Reads the whole request body, stopping once more than `max_bytes` have arrived.
using BodySource = std::function<std::expected<std::string, BodyError>(std::size_t max_bytes)>;

// application/json, or any application/...+json; parameters ignored, case not significant.
bool is_json_content_type(std::optional<std::string_view> header);

namespace detail {
std::optional<Rejection> refuse_content_type(std::optional<std::string_view> header);
Rejection refuse_body(const BodyError& error);
Rejection refuse_too_long();
Rejection refuse_json(const json::ReadError& error);
Rejection refuse_query(const Error& error);
Status read_query_fields(const json::detail::RecordShape& shape, void* record, std::string_view query);

template <typename T>
std::expected<T, Rejection> parse_body(std::string_view bytes) {
    auto value = json::parse<T>(bytes, json::Rest::Ignored);
    if (!value) return std::unexpected(refuse_json(value.error()));
    return std::move(*value);
}
}  // namespace detail

// The body as T: the content type is checked before a byte is read, then at most
// kMaxBodyBytes are read, then one JSON value; what follows it is not examined.
// T = nlohmann::json takes any JSON value.
template <typename T>
std::expected<T, Rejection> extract_json_body(std::optional<std::string_view> content_type, const BodySource& body) {
    if (auto refused = detail::refuse_content_type(content_type)) return std::unexpected(std::move(*refused));
    auto bytes = body(kMaxBodyBytes);
    if (!bytes) return std::unexpected(detail::refuse_body(bytes.error()));
    if (bytes->size() > kMaxBodyBytes) return std::unexpected(detail::refuse_too_long());
    return detail::parse_body<T>(*bytes);
}

// The same for a body already in memory.
template <typename T>
std::expected<T, Rejection> extract_json_body(std::optional<std::string_view> content_type, std::string_view body) {
    if (auto refused = detail::refuse_content_type(content_type)) return std::unexpected(std::move(*refused));
    if (body.size() > kMaxBodyBytes) return std::unexpected(detail::refuse_too_long());
    return detail::parse_body<T>(body);
}

// A query string (without "?", empty when there is none) as a record of text fields:
// form-decoded pairs, unknown keys ignored, a known key twice refused.
template <json::Record T>
Result<T> read_query(std::string_view query) {
    T value{};
    if (auto read = detail::read_query_fields(json::shape_of<T>(), &value, query); !read) return fail(read.error());
    return value;
}

template <json::Record T>
std::expected<T, Rejection> extract_query(std::string_view query) {
    auto value = read_query<T>(query);
    if (!value) return std::unexpected(detail::refuse_query(value.error()));
    return std::move(*value);
}

// A path parameter as matched on the raw path, percent-decoded ("+" stays "+");
// refused when the decoded bytes are not UTF-8.
std::expected<std::string, Rejection> decode_path_param(std::string_view name, std::string_view raw);

// Compact JSON in one buffer, sent whole with Answer::kContentType.
template <typename T>
Answer write_json_answer(const T& value, int status = 200) {
    Answer answer{status, {}};
    answer.body.reserve(128);
    json::Writer w(answer.body);
    w.value(value);
    return answer;
}

}  // namespace tarvenix::web
