/*
 * Answers the size that stat reports for a path, so a failure of stat for another reason, such as
 * a folder that may not be searched, gives the same error as a missing file.
 */
#include "tools/builtin/image_info.h"

#include <sys/stat.h>

#include <string>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "tools/tool_args.h"

namespace tarvenix::tools {

nlohmann::json ImageInfoTool::parameters() const {
    return schema::object({{"path", schema::property("string", "Local path of target image.")}}, {"path"});
}

Result<std::string> ImageInfoTool::execute(nlohmann::json input) const {
    auto path = required_string(input, "path", "Path is required");
    if (!path) return fail(path.error());
    // A NUL would end the path early and name another file.
    struct stat st {};
    if (path->find('\0') != std::string::npos || ::stat(path->c_str(), &st) != 0) return fail("Image file not found");
    // The path is echoed as given, not resolved, even when stat followed a link.
    return fmt::format("Image metadata path: {} | Size: {} bytes", *path, st.st_size);
}

}  // namespace tarvenix::tools
