#include "platform/env.h"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace tarvenix::platform::env {
namespace {
std::mutex g_env_mutex;  // guards the process environment
}

std::optional<std::string> get(std::string_view name) {
    std::string key(name);
    std::lock_guard lock(g_env_mutex);
    const char* v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void set(std::string_view name, std::string_view value) {
    std::string key(name), val(value);
    std::lock_guard lock(g_env_mutex);
    ::setenv(key.c_str(), val.c_str(), 1);
}

void unset(std::string_view name) {
    std::string key(name);
    std::lock_guard lock(g_env_mutex);
    ::unsetenv(key.c_str());
}

std::vector<std::string> snapshot() {
    std::lock_guard lock(g_env_mutex);
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace tarvenix::platform::env
