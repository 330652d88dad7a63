/*
 * Finds and replaces headers by name without regard to ASCII case, and builds ready answers. The
 * three factories pass through with_type(), which sets status, body and a single Content-Type.
 */
#include "web/http.h"

#include <algorithm>

#include "common/ascii.h"

namespace tarvenix::web {
namespace {

Response with_type(int status, std::string body, std::string_view content_type) {
    Response r;
    r.status = status;
    r.headers.push_back({"Content-Type", std::string(content_type)});
    r.body = std::move(body);
    return r;
}

}  // namespace

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        // The result views the string inside `headers`, so it is valid only while that header
        // stays unchanged and in place.
        if (ascii::iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

void Response::set_header(std::string_view name, std::string value) {
    // The first one keeps its place, so a replaced header is sent where it was.
    auto first = std::ranges::find_if(headers, [&](const Header& h) { return ascii::iequals(h.name, name); });
    if (first == headers.end()) {
        headers.push_back({std::string(name), std::move(value)});
        return;
    }
    *first = {std::string(name), std::move(value)};
    // Search begins after the replaced header, so that one survives. With X, Y, x, setting X
    // leaves the new X and then Y.
    auto rest = std::remove_if(first + 1, headers.end(), [&](const Header& h) { return ascii::iequals(h.name, name); });
    headers.erase(rest, headers.end());
}

Response Response::text(int status, std::string body) {
    return with_type(status, std::move(body), Rejection::kContentType);
}

Response Response::from(Answer answer) {
    return with_type(answer.status, std::move(answer.body), Answer::kContentType);
}

Response Response::from(Rejection rejection) {
    return with_type(rejection.status, std::move(rejection.body), Rejection::kContentType);
}

}  // namespace tarvenix::web
