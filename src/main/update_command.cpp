/*
 * Runs the update as one straight sequence: ask the server, parse its answer, compare versions,
 * check the signing key, confirm, then install. A request that fails or an answer that does not
 * parse is returned as an error. The other early stops print their reason to `out` and return
 * success, so the status alone does not tell a caller whether anything was installed.
 */
#include "main/update_command.h"

#include <ostream>

#include "config/config.h"
#include "net/http_client.h"
#include "platform/terminal.h"
#include "update/update_check.h"

namespace tarvenix::main {

Status run_update_command(std::ostream& out, const UpdateCommandOptions& options) {
    // Flushed so that the line is visible while the request below is waiting.
    out << "[*] Checking for updates...\n" << std::flush;
    auto base = update::update_base_url(config::load_agent_config("Alpha"));
    auto answer = update::ask_update_server(base, std::chrono::seconds(5));
    if (!answer) return fail(answer.error());
    // Only 200 to 299 goes on to the parser; a 404 is printed and ends the run with success.
    if (answer->status < 200 || answer->status > 299) {
        out << "[-] Failed to contact update server: HTTP " << net::status_text(answer->status) << "\n";
        return {};
    }
    auto info = update::parse_update_info(answer->body);
    if (!info) return fail(info.error());
    if (!update::is_update(*info)) {
        out << "✅ Tarvenix is already up-to-date (v" << update::CURRENT_VERSION << ").\n";
        return {};
    }
    out << "⚡ A new update is available!\n"
        << "   Current Version: v" << update::CURRENT_VERSION << "\n"
        << "   Latest Version:  v" << info->version << "\n"
        << "   Changelog:       " << info->changelog << "\n"
        << "\n"
        << std::flush;
    // Known now: asking, then downloading, would only end in this.
    const auto& key = options.install.public_key_hex;
    // A key set in the options takes the place of the one built in.
    if (auto usable = update::check_signing_key(key ? std::string_view(*key) : update::build_public_key()); !usable) {
        out << "[-] Self-update failed: " << usable.error().message() << "\n";
        return {};
    }
    constexpr std::string_view kQuestion = "Do you want to download and install this update now?";
    auto yes = options.confirm ? options.confirm(kQuestion) : platform::prompt_confirm(kQuestion, true);
    // A question that fails counts as a no, so the download needs a successful true.
    if (!yes || !*yes) {
        out << "Update cancelled.\n";
        return {};
    }
    out << "[*] Downloading update...\n" << std::flush;
    if (auto installed = update::download_and_replace_binary(info->download_url, info->version, options.install);
        !installed) {
        out << "[-] Self-update failed: " << installed.error().message() << "\n";
        return {};
    }
    out << "✅ Update installed successfully!\n"
        << "[*] Please run 'tarvenix' to launch the updated version.\n";
    return {};
}

}  // namespace tarvenix::main
