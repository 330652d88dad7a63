/*
 * Both tools check the url argument first and differ in who loads the page: one downloads it in
 * this process and reduces it to text, the other hands the address to a desktop program and
 * reports only whether the launch worked.
 */
#include "tools/builtin/browser.h"

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "platform/process.h"
#include "platform/program_path.h"
#include "tools/builtin/html_text.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {

nlohmann::json BrowserTool::parameters() const {
    return schema::object({{"url", schema::property("string", "URL to scrape.")}}, {"url"});
}

Result<std::string> BrowserTool::execute(nlohmann::json input) const {
    auto url = required_string(input, "url");
    if (!url) return fail(url.error());

    net::ClientOptions options;
    options.total_timeout = timeout_;
    net::HttpClient client(options);
    auto response = client.send(net::Request::get(*url));
    if (!response) return fail(response.error().message);
    // Decoding comes before the cut because the limit counts code points, not the bytes of the
    // page's own charset.
    return page_text(net::decode_text(response->body, response->content_type()), kBrowserTextLimit);
}

nlohmann::json BrowserOpenTool::parameters() const {
    return schema::object({{"url", schema::property("string", "URL to open.")}}, {"url"});
}

Result<std::string> BrowserOpenTool::execute(nlohmann::json input) const {
    auto url = required_string(input, "url");
    if (!url) return fail(url.error());
    // An argument ends at a NUL: xdg-open would open a shorter address than the one answered.
    if (url->find('\0') != std::string::npos) return fail("Cannot open a URL that contains a NUL character");

    auto program = platform::find_program("xdg-open");
    if (!program) return fail("Cannot open a browser: xdg-open was not found on PATH");
    // A browser that xdg-open starts may keep its output open for as long as it runs.
    platform::ProcessOptions options;
    options.discard_output = true;
    auto run = platform::run_process({program->string(), *url}, options);
    // Two failures are told apart: there is no result when the program could not be run, and
    // success() is false when xdg-open ran but ended badly.
    if (!run) return fail(run.error().message());
    if (!run->success()) return fail("Failed to launch system browser");
    return "Opened browser window for URL: " + *url;
}

}  // namespace tarvenix::tools
