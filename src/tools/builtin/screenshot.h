// The `screenshot` tool: saves a PNG picture of the whole display into the home's data folder,
// taken by the first capture program that fits the session: grim (Wayland), ImageMagick's
// import (X11) or scrot (X11), looked up on PATH at every call.
#pragma once

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

class ScreenshotTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kScreenshot.name; }
    std::string_view description() const override { return builtin::kScreenshot.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kScreenshot.requires_approval; }
    // `filename` (default "screenshot.png") must be a plain name: one holding "/", "\", ":"
    // or NUL, or being "." or "..", fails with "Path traversal detected" before anything runs.
    // The data folder is not created here.
    Result<std::string> execute(nlohmann::json input) const override;
};

}  // namespace tarvenix::tools
