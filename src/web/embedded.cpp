/*
 * Scans the carried files for an exact name and returns a view, uncopied.
 */
#include "web/embedded.h"

namespace tarvenix::web {

std::optional<std::string_view> embedded_file(std::string_view name) {
    for (const auto& file : EMBEDDED_UI_FILES) {
        if (file.name == name) return file.bytes();
    }
    return std::nullopt;
}

}  // namespace tarvenix::web
