// The `browser` tool, which fetches a page and answers its visible text, and `browser_open`,
// which opens an address in the operator's default browser through xdg-open.
#pragma once

#include <chrono>
#include <cstddef>

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

// From the start of connecting until the whole body has been read.
inline constexpr std::chrono::milliseconds kBrowserTimeout = std::chrono::seconds(5);
// Characters (code points) of page text answered.
inline constexpr size_t kBrowserTextLimit = 2000;

class BrowserTool final : public Tool {
public:
    explicit BrowserTool(std::chrono::milliseconds timeout = kBrowserTimeout) : timeout_(timeout) {}

    std::string_view name() const override { return builtin::kBrowser.name; }
    std::string_view description() const override { return builtin::kBrowser.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kBrowser.requires_approval; }
    // One GET with a client of its own; any status answers the page's text (see page_text).
    Result<std::string> execute(nlohmann::json input) const override;

private:
    std::chrono::milliseconds timeout_;
};

class BrowserOpenTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kBrowserOpen.name; }
    std::string_view description() const override { return builtin::kBrowserOpen.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kBrowserOpen.requires_approval; }
    // Runs xdg-open, looked up on PATH at every call, with the URL as its one argument and no
    // shell, and waits for it but not for the browser it starts.
    Result<std::string> execute(nlohmann::json input) const override;
};

}  // namespace tarvenix::tools
