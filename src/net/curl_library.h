// libcurl, loaded at its first use instead of at the start of the program: it and the thirty
// libraries it brings (TLS, Kerberos, LDAP, SSH, ...) take longer to load and link than the
// rest of the daemon takes to start, and nothing before the first outbound request needs it.
#pragma once

#include <curl/curl.h>

#include "common/error.h"

namespace tarvenix::net {

// The functions of libcurl this program calls, with their own signatures.
struct CurlLibrary {
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_reset) easy_reset;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_multi_strerror) multi_strerror;
    decltype(&curl_share_init) share_init;
    decltype(&curl_share_setopt) share_setopt;
    decltype(&curl_share_cleanup) share_cleanup;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_url) url;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_url_strerror) url_strerror;
    decltype(&curl_free) free;
};

// Loaded and globally initialised once per process, from any thread; the same failure every
// time when the library or one of its functions is missing.
const Result<CurlLibrary>& curl_library();

}  // namespace tarvenix::net
