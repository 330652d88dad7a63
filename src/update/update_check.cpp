#include "update/update_check.h"

#include "json/record.h"
#include "net/http_client.h"

namespace tarvenix::update {

const std::string_view DEFAULT_UPDATE_SERVER_URL = TARVENIX_UPDATE_SERVER_URL;

json::Fields<UpdateInfo> json_fields(json::Tag<UpdateInfo>) {
    return {"UpdateInfo", {json::field("version", &UpdateInfo::version),
                           json::field("download_url", &UpdateInfo::download_url),
                           json::field("changelog", &UpdateInfo::changelog)}};
}

std::string update_base_url(const config::Config& config) {
    return config.update_server_url.value_or(std::string(DEFAULT_UPDATE_SERVER_URL));
}

bool is_update(const UpdateInfo& info) { return info.version != CURRENT_VERSION; }

Result<UpdateInfo> parse_update_info(std::string_view body) {
    auto info = json::read<UpdateInfo>(body);
    if (!info) return fail("error decoding response body: " + info.error().message());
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
    auto answer = ask_update_server(base_url, std::chrono::seconds(5));
    if (!answer) return fail(answer.error());
    return parse_update_info(answer->body);
}

}  // namespace tarvenix::update
