// The doctor: one look over the installation (folders, interface files, database and
// configuration files, the gateway port, the local model server, command-line tools, damaged
// scheduler files), reported item by item. It repairs nothing; see repair.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"

namespace tarvenix::models {
class ProviderRecords;
}

namespace tarvenix::diagnostics {

// How an item came out; written as its `status` text.
enum class DiagnosticStatus { Ok, Warn, Error };

// "ok", "warn" or "error".
std::string_view status_text(DiagnosticStatus status);

struct DiagnosticItem {
    std::string category;
    std::string name;
    std::string status;  // "ok", "warn" or "error"
    std::string message;
    std::optional<std::string> details;  // the remedy, when something needs attention
};

struct DoctorReport {
    // In the order of the checks: 18, and after config.toml one for each agent whose own
    // config.toml cannot be used; then one for each scheduler file that is damaged or was
    // moved aside.
    std::vector<DiagnosticItem> items;
    std::uint64_t ok_count = 0;
    std::uint64_t warn_count = 0;
    std::uint64_t error_count = 0;  // every item that is neither "ok" nor "warn"
};

json::Fields<DiagnosticItem> json_fields(json::Tag<DiagnosticItem>);
json::Fields<DoctorReport> json_fields(json::Tag<DoctorReport>);

// How long one command-line tool may run before it is killed and reported.
inline constexpr std::chrono::milliseconds kToolTimeout{10'000};
// The local model server's base address; TARVENIX_OLLAMA_URL replaces it (tests).
inline constexpr std::string_view kOllamaUrl = "http://127.0.0.1:11434";
// The toolchain's build tool that item 17 probes, and its name there.
inline constexpr std::string_view kBuildTool = "make";

struct DiagnosticsOptions {
    // The port the calling web server listens on: when it is the configured one, the port is
    // reported as held by that server and not bound for a test.
    std::optional<std::uint16_t> running_port;
    std::chrono::milliseconds tool_timeout = kToolTimeout;
    // The stored provider records, which choose the model the chats use; none: the Config's.
    const models::ProviderRecords* provider_records = nullptr;
};

// Every check in order, on the home folder as the environment names it now. Never fails:
// a failed check is an item. Blocks for the probes (0.5 s for the model server, up to
// tool_timeout per tool).
DoctorReport run_diagnostics(const DiagnosticsOptions& options = {});

// Runs `tool` (found on PATH, started directly, no shell) with `args` and rates the run:
// (Ok, "Installed: <first line of its output>") or (Warn, why not).
std::pair<DiagnosticStatus, std::string> check_cli_tool(std::string_view tool, const std::vector<std::string>& args,
                                                        std::chrono::milliseconds timeout = kToolTimeout);

// A path as messages show it: in double quotes, with backslashes, quotes, control and
// invisible characters and combining marks escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace tarvenix::diagnostics
