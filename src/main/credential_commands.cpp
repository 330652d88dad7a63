/*
 * Lists, adds and deletes stored credentials from the process arguments. Adding takes the value
 * from the command line or standard input, enciphers it, and only then builds the row that goes to
 * the database; deleting first looks the name up to learn the row's id. Wrong usage and an unknown
 * name are answered with a printed line and a success status, while failures of input, encryption
 * or the database are returned as errors.
 */
#include "main/credential_commands.h"

#include <cerrno>
#include <iostream>
#include <optional>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "config/paths.h"
#include "crypto/vault.h"
#include "db/credentials.h"
#include "platform/terminal.h"

namespace tarvenix::main {
namespace {

constexpr std::string_view kAddUsage =
    "Usage: tarvenix credentials add <name> <value> [--agents Alpha,Beta] [--desc \"description\"]\n";

// Turns a comma-separated list into the JSON text kept in the row: "Alpha, Beta" becomes
// ["Alpha","Beta"]. Blanks around a name are dropped, but an empty piece stays as an empty string,
// so "Alpha," gives two elements.
std::string agents_json(std::string_view list) {
    auto agents = nlohmann::json::array();
    for (size_t start = 0;;) {
        size_t comma = list.find(',', start);
        // For "Alpha,Beta" the first piece is 5 characters from 0 and the next starts at 6. No
        // comma follows that one, so the length is huge and substr cuts it to what is left.
        agents.push_back(std::string(unicode::trim(list.substr(start, comma - start))));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Arguments may hold bytes that are not UTF-8; dump would throw on them by default, and here
    // puts a replacement character instead.
    return agents.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Everything on standard input, less one final line break.
Result<std::string> read_standard_input() {
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal that interrupts the read is no failure: the loop reads again and keeps what
            // it already has.
            if (errno == EINTR) continue;
            return fail(Error(os_error_text(errno)).context("Failed to read the secret from standard input"));
        }
        text.append(buf, static_cast<size_t>(n));
    }
    // The order matters for a CRLF ending: "abc\r\n" loses the line feed, then the carriage
    // return. Just one break goes, so "abc\n\n" keeps its first line feed.
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    return text;
}

Result<std::string> secret_from_input() {
    // Piped or redirected input is read without a prompt, which lets a script supply the secret.
    if (!::isatty(STDIN_FILENO)) return read_standard_input();
    std::cout.flush();
    auto typed = platform::prompt_password("Secret value:", "Confirm secret value:");
    if (!typed) return fail(typed.error().context("Failed to read the secret"));
    return typed;
}

Status list_credentials() {
    auto rows = db::list_credentials();
    if (!rows) return fail(rows.error());
    if (rows->empty()) {
        std::cout << "No credentials stored.\n";
        return {};
    }
    std::cout << "Stored Credentials (" << rows->size() << "):\n";
    for (const auto& c : *rows) {
        std::cout << "- Name: " << c.name << "\n"
                  << "  Description: " << c.description << "\n"
                  << "  Permitted Agents: " << c.permitted_agents << "\n"
                  << "  Created By: " << c.created_by << " (at " << c.created_at << ")\n"
                  << "  Last Modified By: " << c.last_modified_by << " (at " << c.last_modified_at << ")\n"
                  << "\n";
    }
    return {};
}

Status add_credential(const std::vector<std::string>& words) {
    // Five words are the least: program, "credentials", "add", name and value.
    if (words.size() < 5) {
        std::cout << "Error: Missing name or value.\n" << kAddUsage;
        return {};
    }
    const std::string& name = words[3];
    std::string description;
    std::optional<std::string> agents;
    // Options start after the value. Each takes the following word whatever it looks like, so
    // "--desc --agents" sets the description to "--agents". A repeated option keeps its last
    // value, and an unknown word, or an option with nothing after it, is stepped over.
    for (size_t i = 5; i < words.size();) {
        if (i + 1 < words.size() && words[i] == "--desc") {
            description = words[i + 1];
            i += 2;
        } else if (i + 1 < words.size() && words[i] == "--agents") {
            agents = agents_json(words[i + 1]);
            i += 2;
        } else {
            ++i;
        }
    }
    std::string value = words[4];
    if (value == "-") {
        auto read = secret_from_input();
        if (!read) return fail(read.error());
        // Nothing to read is no value: an empty secret is not stored by accident.
        if (read->empty()) {
            std::cout << "Error: Missing name or value.\n" << kAddUsage;
            return {};
        }
        value = std::move(*read);
    }
    // The plain value goes no further than this call: the row below holds its result, and a
    // failure here returns before the database is touched.
    auto enciphered = crypto::encrypt_secret(config::master_key_path(), value, name);
    if (!enciphered) return fail(enciphered.error());
    const int64_t now = unix_seconds();
    // Both timestamps come from the same reading of the clock, so a new row shows equal creation
    // and modification times. Without --agents the permitted list is ["*"].
    db::Credential row{
        new_uuid(), name, std::move(*enciphered), std::move(description), agents.value_or("[\"*\"]"), "User", now,
        "User",     now};
    if (auto saved = db::save_credential(row); !saved) return fail(saved.error());
    std::cout << "✅ Credential '" << name << "' saved successfully.\n";
    return {};
}

Status remove_credential(const std::vector<std::string>& words) {
    if (words.size() < 4) {
        std::cout << "Error: Missing name to delete.\n";
        return {};
    }
    const std::string& name = words[3];
    auto found = db::get_credential_by_name(name);
    if (!found) return fail(found.error());
    // The outer result tells whether the lookup worked, the inner one whether it found a row; both
    // must hold before the id is read.
    if (!*found) {
        std::cout << "❌ Credential '" << name << "' not found.\n";
        return {};
    }
    if (auto gone = db::delete_credential((*found)->id); !gone) return fail(gone.error());
    std::cout << "✅ Credential '" << name << "' deleted.\n";
    return {};
}

}  // namespace

// Checks only that a subcommand is present; the handlers for "add" and "delete" get the full
// argument list and count their own words.
Status run_credentials(const std::vector<std::string>& words) {
    if (words.size() < 3) {
        std::cout << "Usage:\n"
                  << "  tarvenix credentials list\n"
                  << "  tarvenix credentials add <name> <value> [--agents Alpha,Beta] [--desc \"description\"]\n"
                  << "  tarvenix credentials delete <name>\n";
        return {};
    }
    const std::string& sub = words[2];
    if (sub == "list") return list_credentials();
    if (sub == "add") return add_credential(words);
    if (sub == "delete") return remove_credential(words);
    std::cout << "Unknown subcommand. Use: list, add, delete.\n";
    return {};
}

}  // namespace tarvenix::main
