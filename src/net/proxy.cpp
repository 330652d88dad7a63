#include "net/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>

#include "net/http_client.h"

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

bool is_loopback_host(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string text(host);
    in_addr v4{};
    // inet_aton also reads the short forms ("127.1") that the resolver accepts.
    if (::inet_aton(text.c_str(), &v4) != 0) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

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
    std::string proxy;
    {
        std::lock_guard lock(g_mutex);
        proxy = is_https(url) ? g_settings.https : g_settings.http;
    }
    // Without a proxy there is nothing to bypass: the address is not parsed for its host.
    if (proxy.empty()) return proxy;
    if (auto host = url_host(url); host && is_loopback_host(*host)) return {};
    return proxy;
}

}  // namespace tarvenix::net
