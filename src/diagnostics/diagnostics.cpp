/*
 * Checks the installation step by step, turning each finding into an item, and at the end counts
 * the items by their status text. A check that fails adds a warning or an error and the next one
 * still runs. The helpers probe one thing each (a path, a port, an HTTP address, a tool) and leave
 * the wording mostly to run_diagnostics, which also decides how serious a finding is. The settings
 * loaded midway decide which port is tried and how an offline Ollama is rated.
 */
#include "diagnostics/diagnostics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/debug_text.h"
#include "common/error.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config/paths.h"
#include "db/database.h"
#include "models/provider_kind.h"
#include "models/universal_provider.h"
#include "net/http_client.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/program_path.h"
#include "scheduler/scheduler.h"

namespace tarvenix::diagnostics {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kDirectories = "System Directories";
constexpr std::string_view kStaticFiles = "Static UI Files";
constexpr std::string_view kConfiguration = "Configuration";
constexpr std::string_view kServices = "Services & Bindings";
constexpr std::string_view kCliTools = "CLI Tools";

constexpr std::string_view kDirectoryHint =
    "Click 'Repair System' or run 'tarvenix doctor --fix' to create it safely without losing data.";
constexpr std::string_view kStaticFileHint =
    "Click 'Repair System' or run 'tarvenix doctor --fix' to extract embedded resources into AppData.";
constexpr std::string_view kNotFound = "Not found in PATH. Install and add to environment PATH if needed.";
constexpr std::string_view kDatabaseFaultHint =
    "Running 'tarvenix doctor --fix' moves a file that is no database aside and makes a new one; a damaged "
    "database needs to be mended or moved aside by hand.";

constexpr std::chrono::milliseconds kOllamaTimeout{500};

constexpr DiagnosticStatus kOk = DiagnosticStatus::Ok;
constexpr DiagnosticStatus kWarn = DiagnosticStatus::Warn;
constexpr DiagnosticStatus kError = DiagnosticStatus::Error;

// Category, name and details are copied into the item, so callers may pass views of short-lived
// text. Without details the field stays empty, which is how the items that came out ok are made.
DiagnosticItem item(std::string_view category, std::string_view name, DiagnosticStatus status, std::string message,
                    std::optional<std::string_view> details = std::nullopt) {
    return {std::string(category), std::string(name), std::string(status_text(status)), std::move(message),
            details ? std::optional<std::string>(std::string(*details)) : std::nullopt};
}

// Metadata only, links followed; any failure counts as missing.
bool present(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Tries to take the port on the loopback address and gives it up again before returning. No value
// means that it worked; otherwise the system's error text comes back, also when the socket itself
// could not be made. The answer holds for that moment only, since another process may take the
// port right after.
std::optional<std::string> bind_error(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error_text(errno);
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the web server binds
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> error;
    // Listening is part of the test: with SO_REUSEADDR a bind can succeed beside another socket
    // that is bound the same way but does not listen yet.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        // Read before close, which may overwrite errno.
        error = os_error_text(errno);
    }
    ::close(fd);
    return error;
}

std::string ollama_url() { return platform::env::get("TARVENIX_OLLAMA_URL").value_or(std::string(kOllamaUrl)); }

// Any HTTP answer counts; the body is not waited for.
bool ollama_answers(const std::string& base) {
    // Local addresses bypass a proxy: since any answer counts, a proxy's own error page would
    // otherwise pass for a running model server. The total limit also covers a server that accepts
    // the connection and then stays silent.
    net::HttpClient client(net::ClientOptions{
        .connect_timeout = kOllamaTimeout, .total_timeout = kOllamaTimeout, .no_proxy = "127.0.0.1,localhost"});
    net::StreamCallbacks stop_at_head;
    stop_at_head.on_head = [](const net::Response&) { return false; };
    return client.stream(net::Request::get(base + "/api/tags"), stop_at_head).has_value();
}

std::string exit_status_text(const platform::ProcessResult& r) {
    if (r.signal != 0) return fmt::format("signal: {}", r.signal);
    // As an unsigned number a negative code has its top bit set and is shown in hex: -1 becomes
    // "exit code: 0xffffffff", while 2 stays "exit code: 2".
    auto code = static_cast<std::uint32_t>(r.exit_code);
    if (code & 0x8000'0000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", r.exit_code);
}

// Trimming first skips blank lines at the start, which would otherwise give an empty result.
// "\nv1.2 \r\nbuilt today" is cut to "v1.2 \r", loses the carriage return and then the space, and
// comes out as "v1.2". Text without a line break is used whole, and empty text stays empty.
std::string first_line(std::string_view text) {
    auto trimmed = unicode::trim(text);
    auto line = trimmed.substr(0, trimmed.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(unicode::trim(line));
}

}  // namespace

std::string_view status_text(DiagnosticStatus status) {
    // There is no default case, so a compiler can warn when a new enumerator has no text here.
    switch (status) {
        case DiagnosticStatus::Ok: return "ok";
        case DiagnosticStatus::Warn: return "warn";
        case DiagnosticStatus::Error: break;
    }
    return "error";
}

// The keys are spelled out apart from the members: renaming a member leaves the JSON as it was,
// and a new member stays out of it until it is listed here.
json::Fields<DiagnosticItem> json_fields(json::Tag<DiagnosticItem>) {
    using I = DiagnosticItem;
    return {"DiagnosticItem",
            {json::field("category", &I::category), json::field("name", &I::name), json::field("status", &I::status),
             json::field("message", &I::message), json::field("details", &I::details)}};
}

json::Fields<DoctorReport> json_fields(json::Tag<DoctorReport>) {
    using R = DoctorReport;
    return {"DoctorReport",
            {json::field("items", &R::items), json::field("ok_count", &R::ok_count),
             json::field("warn_count", &R::warn_count), json::field("error_count", &R::error_count)}};
}

std::string quoted_path(const stdfs::path& path) {
    // Bytes that are not UTF-8 are replaced first, so the loop below decodes whole code points
    // only.
    std::string text = utf8::lossy(path.native());
    std::string out = "\"";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
            continue;
        }
        std::string one = debug_text(std::string_view(text).substr(start, i - start));
        out.append(one, 1, one.size() - 2);  // without its own quotes
    }
    return out + "\"";
}

// A tool that is missing, hangs or fails is a warning and never an error, so the command-line
// tools cannot raise error_count.
std::pair<DiagnosticStatus, std::string> check_cli_tool(std::string_view tool, const std::vector<std::string>& args,
                                                        std::chrono::milliseconds timeout) {
    // Looked up in the program's own PATH, then started by its full path: no shell.
    auto program = platform::find_program(tool);
    if (!program) return {kWarn, std::string(kNotFound)};
    std::vector<std::string> argv{program->string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = platform::run_process(argv, {.timeout = timeout, .max_output = 64 << 10});
    // A program that was found but could not be started gets the same message as one that is not
    // on PATH.
    if (!run) return {kWarn, std::string(kNotFound)};
    // Asked before the exit code, so that a run stopped for its time is reported as such and not
    // by the status it ended with. The division keeps fractions: 1500 ms reads "1.5 s" and 10000
    // ms "10 s".
    if (run->timed_out) {
        return {kWarn, fmt::format("Command timed out after {:g} s", static_cast<double>(timeout.count()) / 1000)};
    }
    if (run->exit_code != 0) return {kWarn, "Command exited with status " + exit_status_text(*run)};
    // Standard output goes first, so its first line wins; a tool that prints its version only to
    // standard error is still shown with it.
    return {kOk, "Installed: " + first_line(run->out + run->err)};
}

DoctorReport run_diagnostics(const DiagnosticsOptions& options) {
    DoctorReport report;
    auto& items = report.items;
    const auto base = config::home_dir();

    // The names are fixed labels, while the message shows the path really looked at, which may lie
    // elsewhere. All four hang on the base directory: when that is missing, each of them is
    // reported as an error.
    const std::pair<std::string_view, stdfs::path> dirs[] = {
        {"Base directory (~/.tarvenix)", base},
        {"Data directory (~/.tarvenix/data)", base / "data"},
        {"Persona directory (~/.tarvenix/persona)", base / "persona"},
        {"Static assets directory (~/.tarvenix/static)", base / "static"},
    };
    for (const auto& [name, dir] : dirs) {
        items.push_back(
            present(dir) ? item(kDirectories, name, kOk, "Directory exists: " + quoted_path(dir))
                         : item(kDirectories, name, kError, "Directory missing: " + quoted_path(dir), kDirectoryHint));
    }
    // The hint promises that the repair writes these files, so keep this list in step with
    // kRepairedInterfaceFiles in repair.cpp.
    for (std::string_view name : {"index.html", "app.js", "style.css"}) {
        auto file = base / "static" / name;
        items.push_back(present(file)
                            ? item(kStaticFiles, name, kOk, "File exists: " + quoted_path(file))
                            : item(kStaticFiles, name, kError, "File missing: " + quoted_path(file), kStaticFileHint));
    }

    auto database = base / "data" / "tarvenix.db";
    // A missing database is only a warning because the next start makes one. A file that is there
    // but fails its check is an error, as it may hold data that no start brings back.
    if (!present(database)) {
        items.push_back(item(kConfiguration, "tarvenix.db", kWarn, "SQLite database not found",
                             "The SQLite database file is missing. Booting Tarvenix or running 'tarvenix doctor "
                             "--fix' will initialize it automatically."));
    } else if (auto usable = db::check_database(database); !usable) {
        items.push_back(
            item(kConfiguration, "tarvenix.db", kError,
                 "SQLite database cannot be used: " + quoted_path(database) + ": " + usable.error().message(),
                 kDatabaseFaultHint));
    } else {
        items.push_back(item(kConfiguration, "tarvenix.db", kOk, "SQLite database active: " + quoted_path(database)));
    }
    auto config_file = base / "config.toml";
    if (!present(config_file)) {
        items.push_back(item(kConfiguration, "config.toml", kError, "config.toml is missing",
                             "Click 'Repair System' or run 'tarvenix doctor --fix' to regenerate a default "
                             "config.toml configuration."));
    } else if (auto usable = config::check_config_file(config_file); !usable) {
        items.push_back(
            item(kConfiguration, "config.toml", kError,
                 "config.toml cannot be used: " + quoted_path(config_file) + ": " + usable.error().message(),
                 "Tarvenix runs with the default settings until the file is mended; it is left as it "
                 "is."));
    } else {
        items.push_back(item(kConfiguration, "config.toml", kOk, "config.toml exists: " + quoted_path(config_file)));
    }
    // An agent's own file only when it cannot be used: the agent then runs on the global one.
    for (const auto& agent : config::list_agent_folders()) {
        auto file = config::agent_config_path(agent);
        if (!present(file)) continue;
        if (auto usable = config::check_config_file(file); !usable) {
            items.push_back(item(kConfiguration, "persona/" + agent + "/config.toml", kError,
                                 "config.toml of agent '" + agent + "' cannot be used: " + quoted_path(file) + ": " +
                                     usable.error().message(),
                                 "The agent runs with the global configuration until the file is mended."));
        }
    }

    // Loaded after the presence check: a missing file is written here.
    const config::Config config = config::load_config();
    // From here on the items describe the settings in effect. When config.toml cannot be used
    // these are the defaults, whatever the file says.
    const std::string& provider = config.llm_provider;
    // Only the name is judged; whether the provider has a key or can be reached is not tried here.
    items.push_back(models::parse_provider_kind(provider) != models::ProviderKind::Unknown
                        ? item(kConfiguration, "LLM Provider", kOk, "Provider '" + provider + "' is valid")
                        : item(kConfiguration, "LLM Provider", kError,
                               "Provider '" + provider + "' is invalid or unrecognized",
                               "Set a valid provider like 'ollama', 'gemini', or 'openai' in your gateway settings."));
    // This item and the configured port below only inform: they are always ok and add to ok_count.
    items.push_back(item(kConfiguration, "LLM Model", kOk,
                         "Selected model: " + models::resolved_model(config, options.provider_records)));
    const std::uint16_t port = config.gateway_port.value_or(config::kDefaultGatewayPort);
    items.push_back(item(kConfiguration, "Gateway Port", kOk, fmt::format("Configured gateway port: {}", port)));

    constexpr std::string_view kPortItem = "Gateway Port Availability";
    // An empty running_port equals no port, so a caller without a server goes on to the real test.
    // So does a server on 8080 when the settings now name 9090: then 9090 is tried.
    if (options.running_port == port) {
        items.push_back(
            item(kServices, kPortItem, kOk, fmt::format("Port {} is active (bound by this running web server)", port)));
    } else if (auto error = bind_error(port)) {
        items.push_back(item(kServices, kPortItem, kWarn,
                             fmt::format("Port {} is currently in use / busy: {}", port, *error),
                             "Another Tarvenix process or port conflict. If another instance is running, this is "
                             "expected."));
    } else {
        items.push_back(item(kServices, kPortItem, kOk, fmt::format("Port {} is available for binding", port)));
    }

    const std::string ollama = ollama_url();
    if (ollama_answers(ollama)) {
        items.push_back(item(kServices, "Ollama Service", kOk, "Ollama service online on " + ollama));
    } else if (provider == "ollama") {  // exactly: the parser's leniency does not apply here
        items.push_back(item(kServices, "Ollama Service", kError,
                             "Ollama service is offline, but set as the active LLM provider",
                             "Ollama application is not running. Launch the Ollama client or start the ollama "
                             "service locally."));
    } else {
        items.push_back(item(kServices, "Ollama Service", kWarn,
                             "Ollama service is offline (non-blocking since Ollama is not active)",
                             "Launch Ollama if you wish to run open-source models locally."));
    }

    const std::vector<std::string> version{"--version"};
    auto python = check_cli_tool("python", version, options.tool_timeout);
    if (python.first != kOk) {
        // python3 takes over only when it works; if both fail, the message stays the one about
        // "python". The item keeps that name either way. With this second try up to five tools run
        // one after another, which at the default limit can take about 50 s.
        auto python3 = check_cli_tool("python3", version, options.tool_timeout);
        if (python3.first == kOk) python = std::move(python3);
    }
    items.push_back(item(kCliTools, "python", python.first, std::move(python.second)));
    for (std::string_view tool : {std::string_view("git"), kBuildTool, std::string_view("ollama")}) {
        auto [status, message] = check_cli_tool(tool, version, options.tool_timeout);
        items.push_back(item(kCliTools, tool, status, std::move(message)));
    }

    // Only when something is wrong, after the fixed checks: jobs that stopped without a word.
    for (const auto& file : scheduler::check_files(base / "data")) {
        // Present damage outranks earlier copies: a file with both gets the error alone, and one
        // with neither gets no item.
        if (file.damage) {
            items.push_back(item(kConfiguration, file.name, kError,
                                 fmt::format("{} is damaged ({}): {}", file.name, *file.damage, file.stops),
                                 "Mend the file, or change the schedule: the file is then moved aside and a new one "
                                 "started."));
        } else if (!file.moved_aside.empty()) {
            // The message names the last copy in the list and counts the others: three copies add
            // " (and 2 earlier)", a single one adds nothing.
            std::string earlier =
                file.moved_aside.size() > 1 ? fmt::format(" (and {} earlier)", file.moved_aside.size() - 1) : "";
            items.push_back(item(kConfiguration, file.name, kWarn,
                                 fmt::format("{} was damaged and moved aside to {}{}: {}", file.name,
                                             file.moved_aside.back(), earlier, file.stops),
                                 "Add back what you need from that copy, then remove it."));
        }
    }

    // Each item lands in exactly one count, so the three add up to the number of items. Anything
    // added after this loop would be left out of them.
    for (const auto& i : items) {
        if (i.status == status_text(kOk)) {
            ++report.ok_count;
        } else if (i.status == status_text(kWarn)) {
            ++report.warn_count;
        } else {
            ++report.error_count;
        }
    }
    return report;
}

}  // namespace tarvenix::diagnostics
