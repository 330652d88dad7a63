// The browser interface's files that the program carries inside itself, by name
// ("index.html", "app.js", ...: paths relative to the interface folder).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tarvenix::web {

struct EmbeddedFile {
    std::string_view name;
    const unsigned char* data;
    std::size_t size;

    std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// Every carried file, in byte order of the names.
extern const std::span<const EmbeddedFile> EMBEDDED_UI_FILES;

// The bytes of the file of that name, or none.
std::optional<std::string_view> embedded_file(std::string_view name);

}  // namespace tarvenix::web
