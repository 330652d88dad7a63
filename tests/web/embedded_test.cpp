/*
 * Compares the interface files built into the program with those in the source folder, in both
 * directions: the same names and the same bytes. Files under vendor/ have no counterpart there and
 * are only checked for presence and size.
 */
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
        // Relative paths with forward slashes match the form of the embedded names on every
        // platform.
        if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(kSourceFolder).generic_string());
    }
    // Directory iteration has no fixed order, while the embedded table is compared as it stands.
    std::ranges::sort(names);
    // Without these, an empty folder and an empty table would agree.
    for (auto required : {"index.html", "app.js", "style.css", "appearance.js"}) {
        EXPECT_NE(std::ranges::find(names, required), names.end()) << required;
    }

    // Beside the folder's own files the program carries, under vendor/, the page's one script
    // (Vue, the scripts and their render functions), its libraries, stylesheet and icon font.
    std::vector<std::string> carried;
    for (const auto& file : EMBEDDED_UI_FILES) {
        if (!file.name.starts_with("vendor/")) carried.emplace_back(file.name);
    }
    EXPECT_EQ(carried, names);
    for (auto library : {"vendor/page.js", "vendor/marked.umd.js", "vendor/purify.min.js", "vendor/tailwind.css",
                         "vendor/fonts/icons.woff2"}) {
        auto bytes = embedded_file(library);
        ASSERT_TRUE(bytes) << library;
        EXPECT_GT(bytes->size(), 1000u) << library;
    }
    std::vector<std::string_view> all;
    for (const auto& file : EMBEDDED_UI_FILES) all.push_back(file.name);
    // Checked over the whole table, vendor/ included.
    EXPECT_TRUE(std::ranges::is_sorted(all));
    for (const auto& name : names) {
        auto bytes = embedded_file(name);
        ASSERT_TRUE(bytes) << name;
        EXPECT_EQ(*bytes, *fs::read_file(kSourceFolder / name)) << name;
    }
    // A lookup needs the exact name, letter case included.
    EXPECT_EQ(embedded_file("missing.js"), std::nullopt);
    EXPECT_EQ(embedded_file("INDEX.HTML"), std::nullopt);
}

}  // namespace
}  // namespace tarvenix::web
