/*
 * Asks the update server for its offer and decides whether a version is newer than another.
 * fetch_update_info gets the answer through ask_update_server and passes its body to
 * parse_update_info, which turns the JSON into an UpdateInfo or an error. The ordering is separate
 * from the network: is_newer parses both texts into Version values and compares these, and
 * is_update applies it to an offer and CURRENT_VERSION. No state is kept between calls.
 */
#include "update/update_check.h"

#include <algorithm>
#include <compare>
#include <optional>
#include <vector>

#include "json/record.h"
#include "net/http_client.h"

namespace tarvenix::update {
namespace {

// "1.2.3" or "1.2.3-beta.2": dotted decimal numbers, then an optional pre-release of
// dot-separated identifiers of letters, digits and "-".
struct Version {
    std::vector<unsigned long> numbers;
    // Views into the text given to parse_version, which must outlive the Version.
    std::vector<std::string_view> pre_release;  // empty: a release
};

// True for an empty text as well, so parse_version tests for emptiness itself.
bool all_digits(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and an empty text gives one empty piece, which
// lets parse_version reject stray dots.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        auto dot = text.find('.');
        out.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
}

std::optional<Version> parse_version(std::string_view text) {
    Version out;
    // Only the first dash separates, so "1.0.0-beta-2" has the single identifier "beta-2".
    auto dash = text.find('-');
    for (auto part : split_dots(text.substr(0, dash))) {
        // Nine digits at most, 999999999, fit even a 32-bit unsigned long, so stoul cannot throw.
        if (part.empty() || part.size() > 9 || !all_digits(part)) return std::nullopt;
        out.numbers.push_back(std::stoul(std::string(part)));
    }
    if (dash == std::string_view::npos) return out;
    for (auto id : split_dots(text.substr(dash + 1))) {
        bool usable = !id.empty() && std::ranges::all_of(id, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        });
        if (!usable) return std::nullopt;
        out.pre_release.push_back(id);
    }
    return out;
}

// Numeric identifiers by their value and before any other; others in ASCII order.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    bool a_number = all_digits(a), b_number = all_digits(b);
    if (a_number && b_number) {
        // Without leading zeros the longer number is the larger, and equal lengths compare as
        // text, so no length can overflow: "007" becomes "7" and comes before "10". For all zeros
        // the search gives npos, and min cuts the text to empty.
        a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
        b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a <=> b;
    }
    if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

std::strong_ordering compare_versions(Version a, Version b) {
    // Missing numbers count as zero: "0.1" against "0.1.0" becomes 0, 1, 0 on both sides. The
    // parameters are copies, so the padding stays here.
    a.numbers.resize(std::max(a.numbers.size(), b.numbers.size()));
    b.numbers.resize(a.numbers.size());
    if (auto order = a.numbers <=> b.numbers; order != 0) return order;
    // A pre-release comes before its release.
    if (a.pre_release.empty() || b.pre_release.empty()) return b.pre_release.size() <=> a.pre_release.size();
    for (size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
        if (auto order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0) return order;
    }
    // With all shared identifiers equal, the longer list is later: "beta" comes before "beta.2".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace

bool is_newer(std::string_view version, std::string_view than) {
    auto a = parse_version(version), b = parse_version(than);
    return a && b && compare_versions(*a, *b) > 0;
}

const std::string_view DEFAULT_UPDATE_SERVER_URL = TARVENIX_UPDATE_SERVER_URL;

json::Fields<UpdateInfo> json_fields(json::Tag<UpdateInfo>) {
    return {"UpdateInfo",
            {json::field("version", &UpdateInfo::version), json::field("download_url", &UpdateInfo::download_url),
             json::field("changelog", &UpdateInfo::changelog)}};
}

std::string update_base_url(const config::Config& config) {
    return config.update_server_url.value_or(std::string(DEFAULT_UPDATE_SERVER_URL));
}

bool is_update(const UpdateInfo& info) { return is_newer(info.version, CURRENT_VERSION); }

Result<UpdateInfo> parse_update_info(std::string_view body) {
    auto info = json::read<UpdateInfo>(body);
    if (!info) return fail("error decoding response body: " + info.error().message());
    // Taken for a version, it would meet a deferral record or a rollback record left empty.
    if (info->version.empty()) return fail("Refusing update: the update server offers an empty version");
    return std::move(*info);
}

Result<UpdateAnswer> ask_update_server(std::string_view base_url, std::chrono::milliseconds timeout) {
    net::ClientOptions options;
    options.total_timeout = timeout;
    options.follow_redirects = true;
    net::HttpClient client(options);
    auto response = client.send(net::Request::get(std::string(base_url) + "/api/update_check.php"));
    if (!response) return fail(response.error().message);
    return UpdateAnswer{response->status, std::move(response->body)};
}

Result<UpdateInfo> fetch_update_info(std::string_view base_url) {
    // The status is not looked at, so an HTML error page ends as a decoding error from
    // parse_update_info.
    auto answer = ask_update_server(base_url, std::chrono::seconds(5));
    if (!answer) return fail(answer.error());
    return parse_update_info(answer->body);
}

}  // namespace tarvenix::update
