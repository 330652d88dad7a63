/*
 * Opens libcurl at run time and gives out a table of its functions. The first call of curl_library
 * loads the library, looks up the functions and runs libcurl's global set-up, which has to precede
 * other use of it. The outcome is kept for the whole process, a failure included, so a failed load
 * is not tried again.
 */
#include "net/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace tarvenix::net {
namespace {

// The name every libcurl since 7.16 has; the one this program is built against.
constexpr const char* kSoname = "libcurl.so.4";

// dlerror clears the error it reports, so it is read once; null would not be a valid source for a
// string.
std::string dl_error() {
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}

Result<CurlLibrary> load() {
    // Never closed: transfers may run until the process ends.
    void* lib = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return fail("Could not load libcurl: " + dl_error());
    std::string missing;
    // Each slot's own type drives the cast. Only the first absent name is kept: if curl_url and
    // curl_free are both absent, the error names curl_url.
    auto find = [&]<typename F>(F& slot, const char* name) {
        slot = reinterpret_cast<F>(::dlsym(lib, name));
        if (!slot && missing.empty()) missing = name;
    };
    CurlLibrary c{};
    find(c.easy_init, "curl_easy_init");
    find(c.easy_setopt, "curl_easy_setopt");
    find(c.easy_reset, "curl_easy_reset");
    find(c.easy_cleanup, "curl_easy_cleanup");
    find(c.easy_strerror, "curl_easy_strerror");
    find(c.multi_init, "curl_multi_init");
    find(c.multi_add_handle, "curl_multi_add_handle");
    find(c.multi_remove_handle, "curl_multi_remove_handle");
    find(c.multi_perform, "curl_multi_perform");
    find(c.multi_poll, "curl_multi_poll");
    find(c.multi_info_read, "curl_multi_info_read");
    find(c.multi_cleanup, "curl_multi_cleanup");
    find(c.multi_strerror, "curl_multi_strerror");
    find(c.share_init, "curl_share_init");
    find(c.share_setopt, "curl_share_setopt");
    find(c.share_cleanup, "curl_share_cleanup");
    find(c.slist_append, "curl_slist_append");
    find(c.slist_free_all, "curl_slist_free_all");
    find(c.url, "curl_url");
    find(c.url_set, "curl_url_set");
    find(c.url_get, "curl_url_get");
    find(c.url_cleanup, "curl_url_cleanup");
    find(c.url_strerror, "curl_url_strerror");
    find(c.free, "curl_free");
    decltype(&curl_global_init) global_init = nullptr;
    find(global_init, "curl_global_init");
    // Must come before the call below, as any pointer may still be null up to here.
    if (!missing.empty()) return fail("Could not load libcurl: no function " + missing);
    if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        return fail("Could not initialise libcurl: " + std::string(c.easy_strerror(rc)));
    }
    return c;
}

}  // namespace

const Result<CurlLibrary>& curl_library() {
    // Threads that arrive together wait for one load, so the global set-up runs once.
    static const Result<CurlLibrary> library = load();
    return library;
}

}  // namespace tarvenix::net
