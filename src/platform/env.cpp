/*
 * Layers the program's own changes over the inherited environment. set and unset both go through
 * record into g_overlay; get looks there first and falls back to getenv, and snapshot merges the
 * two with the same precedence.
 */
#include "platform/env.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include <unistd.h>

namespace tarvenix::platform::env {
namespace {

std::mutex g_mutex;  // guards g_overlay; the inherited environment is read under it too
// What the program changed: a value, or none for a name it unset.
std::map<std::string, std::optional<std::string>, std::less<>> g_overlay;

std::string_view up_to_nul(std::string_view s) { return s.substr(0, s.find('\0')); }

bool valid_name(std::string_view name) { return !name.empty() && name.find('=') == std::string_view::npos; }

void record(std::string_view name, std::optional<std::string> value) {
    name = up_to_nul(name);
    if (!valid_name(name)) return;
    std::lock_guard lock(g_mutex);
    // An unset is stored as an empty optional rather than erased, because without an entry get
    // would find the inherited value again.
    g_overlay.insert_or_assign(std::string(name), std::move(value));
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
    std::string key(up_to_nul(name));
    std::lock_guard lock(g_mutex);
    if (auto it = g_overlay.find(key); it != g_overlay.end()) return it->second;
    const char* v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void set(std::string_view name, std::string_view value) { record(name, std::string(up_to_nul(value))); }

void unset(std::string_view name) { record(name, std::nullopt); }

std::vector<std::string> snapshot() {
    std::lock_guard lock(g_mutex);
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Names in the overlay are skipped whether set or unset: the loop below adds the set ones
        // back with their new value.
        if (g_overlay.contains(entry.substr(0, entry.find('=')))) continue;
        out.emplace_back(entry);
    }
    for (const auto& [name, value] : g_overlay) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

}  // namespace tarvenix::platform::env
