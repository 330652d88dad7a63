// Asking the update server which version it offers: one GET of
// <base>/api/update_check.php, and the one order of versions that every path keeps.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace tarvenix::update {

inline constexpr std::string_view CURRENT_VERSION = "0.1.0";

// The base address used when update_server_url is unset; fixed when building, may be empty.
extern const std::string_view DEFAULT_UPDATE_SERVER_URL;

// The update server's answer.
struct UpdateInfo {
    std::string version;
    std::string download_url;
    std::string changelog;

    bool operator==(const UpdateInfo&) const = default;
};

// update_server_url when set (an empty text included), else DEFAULT_UPDATE_SERVER_URL.
std::string update_base_url(const config::Config& config);

// Whether `version` orders after `than`: by their dotted numbers ("0.1" is "0.1.0"), then a
// pre-release ("1.0.0-beta.2") before its release and after every lower version, its
// identifiers compared as numbers or else as ASCII text. A text that is no such version is
// newer than nothing and nothing is newer than it.
bool is_newer(std::string_view version, std::string_view than);

// The offered version is newer than CURRENT_VERSION.
bool is_update(const UpdateInfo& info);

// The body as UpdateInfo; "error decoding response body: <reader message>" when it is not one.
// An empty version is refused.
Result<UpdateInfo> parse_update_info(std::string_view body);

struct UpdateAnswer {
    int status = 0;
    std::string body;
};

// GET <base>/api/update_check.php (the base unchanged, no slash added) with a total
// time-out; the HTTP client's error text when no answer arrives.
Result<UpdateAnswer> ask_update_server(std::string_view base_url, std::chrono::milliseconds timeout);

// The check of both update routes: 5 seconds, any status, the body must be an UpdateInfo.
Result<UpdateInfo> fetch_update_info(std::string_view base_url);

}  // namespace tarvenix::update
