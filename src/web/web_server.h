// The daemon's web server: writes the browser interface's files, builds the shared state,
// puts the CORS layer, the safety checks and the password gate in front of the route table
// and the static files, binds and serves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "web/app_state.h"
#include "web/http.h"

namespace tarvenix::web {

// Where the server listens: "0.0.0.0" unless gateway_bind_any is false, gateway_port or 1627.
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};
ListenAddress listen_address(const config::Config& config);

// Writes every embedded interface file into `static_dir` (made with its parents) that does
// not already hold the carried bytes; every failure is ignored.
void write_embedded_files(const std::filesystem::path& static_dir);

// The whole request path of the server: the front layers, then the routes, then the static
// files of `static_dir`.
Handler web_app(AppState state, const std::filesystem::path& static_dir);

// What the daemon leaves at its defaults; tests and benchmarks learn the port and stop.
struct WebServerOptions {
    std::function<void(std::uint16_t port)> on_listening;  // after the listening line is printed
    // Waited for once the interface files are written, before the port is bound: whatever else
    // must be in place when the server listens.
    std::function<void()> before_bind;
    std::stop_token stop;  // a stop request ends serving, and run_web_server returns success
    // Copied into the state (see AppState).
    std::shared_ptr<const agent::Knowledge> knowledge;
    std::shared_ptr<const models::ProviderRecords> provider_records;
    ChatApprovalFactory make_chat_approval;
    std::function<void(const AppState&)> start_telegram_poller;
    std::function<Response(const AppState&, Request&)> whatsapp_webhook;
    // The server sets services.own_web_port, when given, while it listens.
    WebServices services;
};

// Returns only when binding fails (that error) or a stop is requested; otherwise serves for
// the life of the process.
Status run_web_server(std::filesystem::path static_dir, Sender<agent::AgentMessage> agent_inbox,
                      BroadcastSender<events::Event> event_tx, config::SharedConfigPtr config,
                      std::shared_ptr<memory::LocalMemory> memory,
                      std::shared_ptr<approval::WebApprovalProvider> approval, WebServerOptions options = {});

}  // namespace tarvenix::web
