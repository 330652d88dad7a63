// The proxies of the whole process: what the proxy_config tool last set for HTTP_PROXY and
// HTTPS_PROXY. A client without a proxy of its own reads them at each request, so a change
// reaches the next request without anyone reading the environment. Empty means direct.
#pragma once

#include <string>
#include <string_view>

namespace tarvenix::net {

struct ProxySettings {
    std::string http;
    std::string https;
};

ProxySettings process_proxy();
void set_process_http_proxy(std::string proxy);
void set_process_https_proxy(std::string proxy);

// The proxy for a request to `url`: the HTTPS one for "https:" addresses, else the HTTP one;
// none for a loopback host, so that the program's posts to its own server and a local model
// server never hand their credentials to a proxy.
std::string process_proxy_for(std::string_view url);

// 127.0.0.0/8, ::1 (also as an IPv4-mapped 127 address), "localhost" and names below it; the
// host as url_host() gives it.
bool is_loopback_host(std::string_view host);

}  // namespace tarvenix::net
