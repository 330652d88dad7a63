/*
 * Runs the image info tool on a temporary folder of files, links and a directory and compares its
 * answer, or its error text, with a table. Each row is one execute call on a fresh tool. The
 * answer repeats the path as it was given and adds a byte size, whatever the content is.
 */
#include "tools/builtin/image_info.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

using ImageInfoToolTest = testing::TempHomeTest;

TEST_F(ImageInfoToolTest, AnswersTheSizeWithoutOpeningTheFile) {
    temp_.write("pic.png", "\x89PNG\r\n\x1a\n....IHDR");
    temp_.write("anim.gif", "GIF89a");
    temp_.write("photo.jpeg", "\xFF\xD8\xFF\xE0");
    temp_.write("notes.txt", "not an image\n");
    temp_.write("fake.png", "\x89PNG\r\n\x1a\n");
    stdfs::create_directory(temp_.path() / "folder");
    stdfs::create_symlink("pic.png", temp_.path() / "link.png");
    auto size = [&](const char* name) { return std::to_string(stdfs::file_size(temp_.path() / name)); };
    auto folder_size = [&] {
        // The directory's size comes from stat, since std::filesystem::file_size has no portable
        // result for a directory.
        struct stat st {};
        ::stat((temp_.path() / "folder").c_str(), &st);
        return std::to_string(st.st_size);
    };
    struct Case {
        std::string path;
        std::string want;
    };
    // The path is echoed unchanged, so "./anim.gif" keeps its "./". The link row wants the 16
    // bytes of pic.png, not the length of the link itself.
    const Case cases[] = {
        {"pic.png", "Image metadata path: pic.png | Size: " + size("pic.png") + " bytes"},
        {"./anim.gif", "Image metadata path: ./anim.gif | Size: " + size("anim.gif") + " bytes"},
        {(temp_.path() / "photo.jpeg").string(), "Image metadata path: " + (temp_.path() / "photo.jpeg").string() +
                                                     " | Size: " + size("photo.jpeg") + " bytes"},
        {"link.png", "Image metadata path: link.png | Size: " + size("pic.png") + " bytes"},
        {"notes.txt", "Image metadata path: notes.txt | Size: 13 bytes"},
        {"fake.png", "Image metadata path: fake.png | Size: 8 bytes"},
        {"folder", "Image metadata path: folder | Size: " + folder_size() + " bytes"},
    };
    for (const auto& c : cases) {
        auto answer = ImageInfoTool().execute(Json{{"path", c.path}});
        ASSERT_TRUE(answer) << c.path << ": " << answer.error().message();
        EXPECT_EQ(*answer, c.want);
    }
}

TEST_F(ImageInfoToolTest, FailsWhenNothingIsThere) {
    stdfs::create_symlink("gone.png", temp_.path() / "dangling.png");
    // This file must exist for the NUL row below: a path cut at its NUL would become "pic.png" and
    // be found. The explicit length 8 keeps the NUL inside the string.
    temp_.write("pic.png", "x");
    struct Case {
        Json input;
        std::string error;
    };
    const Case cases[] = {
        {Json::object(), "Path is required"},
        {Json{{"path", Json::array({"pic.png"})}}, "Path is required"},
        {Json{{"path", "missing.png"}}, "Image file not found"},
        {Json{{"path", "dangling.png"}}, "Image file not found"},
        {Json{{"path", std::string("pic.png\0", 8)}}, "Image file not found"},
    };
    for (const auto& c : cases) {
        auto answer = ImageInfoTool().execute(c.input);
        ASSERT_FALSE(answer) << c.input.dump();
        EXPECT_EQ(answer.error().message(), c.error) << c.input.dump();
    }
}

}  // namespace
}  // namespace tarvenix::tools
