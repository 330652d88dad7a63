/*
 * Connects two HTTP routes to the diagnostics module: one runs the checks and returns their report
 * as JSON, the other restores the workspace from the embedded files.
 */
#include "web/routes/doctor_routes.h"

#include "diagnostics/diagnostics.h"
#include "diagnostics/repair.h"
#include "web/embedded.h"
#include "web/responses.h"

namespace tarvenix::web {

Response doctor_handler(const AppState& state, RouteInput&) {
    // The callback returns the port by value, so nothing refers into the config once the read
    // ends.
    auto port = state.config->read(
        [](const config::Config& c) { return c.gateway_port.value_or(config::kDefaultGatewayPort); });
    return Response::from(write_json_answer(
        diagnostics::run_diagnostics({.running_port = port, .provider_records = state.provider_records.get()})));
}

Response doctor_fix_handler(const AppState&, RouteInput&) {
    if (auto repaired = diagnostics::initialize_workspace(embedded_file); !repaired) {
        return status_answer("Failed to perform system repair: " + repaired.error().message());
    }
    return status_answer("success");
}

}  // namespace tarvenix::web
