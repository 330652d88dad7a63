#include "web/embedded.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/fs.h"

namespace tarvenix::web {
namespace {

// TARVENIX_TEST_DATA is <checkout>/tests/data.
const std::filesystem::path kSourceFolder =
    std::filesystem::path(TARVENIX_TEST_DATA).parent_path().parent_path() / "src" / "web" / "static";

TEST(EmbeddedFiles, CarriesEveryInterfaceFileByteForByte) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kSourceFolder)) {
        if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(kSourceFolder).generic_string());
    }
    std::ranges::sort(names);
    for (auto required : {"index.html", "app.js", "style.css", "appearance.js"}) {
        EXPECT_NE(std::ranges::find(names, required), names.end()) << required;
    }

    std::vector<std::string> carried;
    for (const auto& file : EMBEDDED_UI_FILES) carried.emplace_back(file.name);
    EXPECT_EQ(carried, names);
    for (const auto& name : names) {
        auto bytes = embedded_file(name);
        ASSERT_TRUE(bytes) << name;
        EXPECT_EQ(*bytes, *fs::read_file(kSourceFolder / name)) << name;
    }
    EXPECT_EQ(embedded_file("missing.js"), std::nullopt);
    EXPECT_EQ(embedded_file("INDEX.HTML"), std::nullopt);
}

}  // namespace
}  // namespace tarvenix::web
