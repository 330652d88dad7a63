#include "net/proxy.h"

#include <mutex>

namespace tarvenix::net {
namespace {

std::mutex g_mutex;        // guards g_settings
ProxySettings g_settings;  // starts empty: the process never takes a proxy it was started with

bool is_https(std::string_view url) {
    constexpr std::string_view kScheme = "https:";
    if (url.size() < kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    return true;
}

}  // namespace

ProxySettings process_proxy() {
    std::lock_guard lock(g_mutex);
    return g_settings;
}

void set_process_http_proxy(std::string proxy) {
    std::lock_guard lock(g_mutex);
    g_settings.http = std::move(proxy);
}

void set_process_https_proxy(std::string proxy) {
    std::lock_guard lock(g_mutex);
    g_settings.https = std::move(proxy);
}

std::string process_proxy_for(std::string_view url) {
    std::lock_guard lock(g_mutex);
    return is_https(url) ? g_settings.https : g_settings.http;
}

}  // namespace tarvenix::net
