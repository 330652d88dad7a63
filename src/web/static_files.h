// The browser interface's folder served for every path the route table does not know:
// files with their type and modification time, one byte range, folders through their
// index.html, and that index.html as the not-found page. Nothing outside the folder is
// served, neither through ".." nor through a symbolic link.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "web/http.h"

namespace tarvenix::web {

// "text/html" for .html and so on; "application/octet-stream" for what is not known.
std::string_view content_type_for(const std::filesystem::path& file);

class StaticFiles {
public:
    // A file's bytes are kept once it has stayed unchanged for `settle` (see Contents), and
    // served from memory while its stamp stays the same.
    static constexpr std::chrono::nanoseconds kSettle = std::chrono::seconds(2);

    explicit StaticFiles(std::filesystem::path root, std::chrono::nanoseconds settle = kSettle);

    // Looks at the file system on every call; blocks.
    Response serve(const Request& request) const;

private:
    class Contents;

    Response not_found() const;
    std::string real_root() const;

    std::filesystem::path root_;
    std::string real_root_;               // resolved once; empty when the folder did not exist yet
    std::shared_ptr<Contents> contents_;  // shared by the copies
};

}  // namespace tarvenix::web
