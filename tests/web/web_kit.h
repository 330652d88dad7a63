// Requests built by hand and a state with live channels, for the web layers in-process.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/paths.h"
#include "web/app_state.h"
#include "web/http.h"
#include "web/router.h"
#include "web/static_files.h"

namespace tarvenix::web::testing {

// Counts how often the handler side read the body.
struct BodyProbe {
    int reads = 0;
};

// "GET", "/a/b?x=1"; from 127.0.0.1 with Host 127.0.0.1:1627 unless `headers` names a Host.
inline Request make_request(std::string method, std::string_view target, std::vector<Header> headers = {},
                            std::optional<std::string> body = std::nullopt,
                            std::shared_ptr<BodyProbe> probe = nullptr) {
    Request r;
    r.method = std::move(method);
    size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    r.peer = "127.0.0.1";
    if (!find_header(headers, "Host")) headers.insert(headers.begin(), {"Host", "127.0.0.1:1627"});
    r.headers = std::move(headers);
    r.body = [body = std::move(body), probe](std::size_t) -> std::expected<std::string, BodyError> {
        if (probe) ++probe->reads;
        return body.value_or("");
    };
    return r;
}

inline Header json_type() { return {"Content-Type", "application/json"}; }

inline AppState make_test_state(config::Config config = config::Config::default_config(),
                                BroadcastSender<events::Event> event_tx = BroadcastSender<events::Event>(128)) {
    auto [inbox, unused] = bounded_channel<agent::AgentMessage>(agent::kInboxCapacity);
    return make_app_state(std::move(inbox), std::move(event_tx), config::make_shared_config(std::move(config)), nullptr,
                          nullptr);
}

// One request through the whole route table, with the files of `static_dir` behind it; a
// body goes as JSON.
inline Response call_route(AppState state, const std::filesystem::path& static_dir, std::string method,
                           std::string_view path, std::optional<std::string> body = std::nullopt) {
    Router router(std::move(state), route_table(), StaticFiles(static_dir));
    std::vector<Header> headers;
    if (body) headers.push_back(json_type());
    Request request = make_request(std::move(method), path, headers, std::move(body));
    return router.handle(request);
}

// Every byte of the database and its journal files, to look for text that must not be there.
inline std::string database_bytes() {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(config::data_dir())) {
        if (!entry.path().filename().string().starts_with("tarvenix.db")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

}  // namespace tarvenix::web::testing
