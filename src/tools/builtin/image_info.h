// The `image_info` tool: the size of whatever is at a path. The file's content is not opened,
// so neither its format nor its dimensions are checked.
#pragma once

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

class ImageInfoTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kImageInfo.name; }
    std::string_view description() const override { return builtin::kImageInfo.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kImageInfo.requires_approval; }
    // "Image metadata path: {} | Size: {} bytes" for anything that exists (a folder or a text
    // file too); "Image file not found" when nothing is there, following links.
    Result<std::string> execute(nlohmann::json input) const override;
};

}  // namespace tarvenix::tools
