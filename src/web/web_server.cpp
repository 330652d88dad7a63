#include "web/web_server.h"

#include <cstdio>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/log.h"
#include "net/own_chat.h"
#include "web/embedded.h"
#include "web/gate.h"
#include "web/router.h"
#include "web/static_files.h"

namespace tarvenix::web {

ListenAddress listen_address(const config::Config& config) {
    return {config.gateway_bind_any.value_or(true) ? "0.0.0.0" : "127.0.0.1",
            config.gateway_port.value_or(config::kDefaultGatewayPort)};
}

namespace {

// A file that already holds the carried bytes (at every start but the first of a version) is
// left as it is: cutting it to nothing and writing it again makes the file system push each
// one to the disk as it is closed, some ten milliseconds of a start for the same bytes.
bool holds(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) != bytes.size() || ec) return false;
    auto text = fs::read_file(path);
    return text && *text == bytes;
}

}  // namespace

void write_embedded_files(const std::filesystem::path& static_dir) {
    std::error_code ec;
    std::filesystem::create_directories(static_dir, ec);
    for (const EmbeddedFile& file : EMBEDDED_UI_FILES) {
        if (holds(static_dir / std::string(file.name), file.bytes())) continue;
        std::filesystem::create_directories((static_dir / std::string(file.name)).parent_path(),
                                            ec);  // views/, vendor/
        std::ofstream out(static_dir / std::string(file.name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data), static_cast<std::streamsize>(file.size));
        out.close();
        // The interface is served from this folder: a file not written leaves it missing or stale.
        if (!out) {
            log::get("tarvenix::web::server")
                ->warn("Could not write {}", (static_dir / std::string(file.name)).string());
        }
    }
}

Handler web_app(AppState state, const std::filesystem::path& static_dir) {
    auto config = state.config;
    auto router = std::make_shared<const Router>(std::move(state), route_table(), StaticFiles(static_dir));
    return guarded(std::move(config), [router](Request& request) { return router->handle(request); });
}

Status run_web_server(std::filesystem::path static_dir, Sender<agent::AgentMessage> agent_inbox,
                      BroadcastSender<events::Event> event_tx, config::SharedConfigPtr config,
                      std::shared_ptr<memory::LocalMemory> memory,
                      std::shared_ptr<approval::WebApprovalProvider> approval, WebServerOptions options) {
    write_embedded_files(static_dir);
    ListenAddress address = config->read([](const config::Config& c) { return listen_address(c); });
    AppState state = make_app_state(std::move(agent_inbox), std::move(event_tx), std::move(config), std::move(memory),
                                    std::move(approval));
    state.knowledge = std::move(options.knowledge);
    state.provider_records = std::move(options.provider_records);
    state.make_chat_approval = std::move(options.make_chat_approval);
    state.start_telegram_poller = std::move(options.start_telegram_poller);
    state.whatsapp_webhook = std::move(options.whatsapp_webhook);
    state.services = std::move(options.services);
    Handler app = web_app(state, static_dir);  // the router's own copy

    if (options.before_bind) options.before_bind();
    auto server = Server::bind(ServerOptions{.host = address.host, .port = address.port}, std::move(app));
    if (!server) {
        // Name what was tried and where it is chosen, so a taken port can be moved.
        return fail(fmt::format("{}; tried {}:{}, set by gateway_port in ~/.tarvenix/config.toml",
                                server.error().message(), address.host, address.port));
    }
    std::uint16_t port = (*server)->port();
    net::OwnWebPort* own_web_port = state.services.own_web_port;
    if (own_web_port) own_web_port->set(port);  // the program's own chat posts go here
    std::fputs(fmt::format("Web interface listening on http://{}:{}\n", address.host, port).c_str(), stdout);
    std::fflush(stdout);
    if (options.on_listening) options.on_listening(port);
    if (state.start_telegram_poller) state.start_telegram_poller(state);

    std::stop_callback on_stop(options.stop, [&] { (*server)->stop(); });
    if (!options.stop.stop_requested()) (*server)->run();
    if (own_web_port) own_web_port->set(0);
    return {};
}

}  // namespace tarvenix::web
