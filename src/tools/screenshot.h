// The `screenshot` tool: saves a PNG picture of the whole display into the home's data folder,
// taken by the first capture program that fits the session: grim (Wayland), ImageMagick's
// import (X11) or scrot (X11), looked up on PATH at every call.
#pragma once

#include <chrono>

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

// A capture that has not ended by then is stopped.
inline constexpr std::chrono::milliseconds kScreenshotTimeout = std::chrono::minutes(1);

class ScreenshotTool final : public Tool {
public:
    explicit ScreenshotTool(std::chrono::milliseconds timeout = kScreenshotTimeout) : timeout_(timeout) {}

    std::string_view name() const override { return builtin::kScreenshot.name; }
    std::string_view description() const override { return builtin::kScreenshot.description; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kScreenshot.requires_approval; }
    // `filename` (default "screenshot.png") must be a plain name: one holding "/", "\", ":"
    // or NUL, or being "." or "..", fails with "Path traversal detected" before anything runs.
    // The data folder is not created here.
    Result<std::string> execute(nlohmann::json input) const override;

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace tarvenix::tools
