/*
 * Runs the file writing and file reading tools against real files in a temporary folder. Inputs go
 * in as JSON, and the tests compare the answer or error text and then look at the disk, since a
 * correct message alone does not prove what was written. Relative paths in the inputs and the
 * paths given to temp_ must mean the same place, so the tests depend on the temporary folder being
 * the current directory.
 */
#include "tools/builtin/file_tools.h"

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

using FileToolsTest = testing::TempHomeTest;

TEST_F(FileToolsTest, WriteCreatesMissingFoldersAndReplacesTheWholeFile) {
    struct Case {
        std::string path;
        std::string content;
    };
    // The rows share one folder and run in order: the second writes empty content over the file
    // made by the first, which shows that old bytes do not remain.
    const Case cases[] = {
        {"a/b/note.txt", "two folders deep\n"},
        {"a/b/note.txt", ""},  // replaces the longer content before, adds no line break
        {"bare.txt", "é\r\n  trailing  "},
        {(stdfs::current_path() / "abs" / "x.txt").string(), "absolute"},
    };
    FileWriteTool tool;
    for (const auto& c : cases) {
        auto answer = tool.execute(Json{{"path", c.path}, {"content", c.content}});
        ASSERT_TRUE(answer) << c.path << ": " << answer.error().message();
        // The answer repeats the path as the caller wrote it, relative or absolute.
        EXPECT_EQ(*answer, "Successfully wrote content to " + c.path);
        // An absolute path is made relative to the temporary folder for temp_.read. A relative one
        // comes back unchanged, because no lexical relation exists between a relative and an
        // absolute path.
        EXPECT_EQ(temp_.read(stdfs::path(c.path).lexically_proximate(temp_.path())), c.content) << c.path;
    }
}

TEST_F(FileToolsTest, WriteFailsWithTheSystemsTextAndKeepsTheFoldersItMade) {
    // A regular file used as a parent folder, so that creating "plain/below.txt" fails with the
    // system's ENOTDIR text.
    temp_.write("plain", "x");
    struct Case {
        Json input;
        std::string error;
    };
    // "made/" names no file: its folder is created first and opening it for writing then fails.
    // The length 8 in the last row keeps the bytes after the NUL, which a plain literal would
    // lose.
    const Case cases[] = {
        {Json{{"content", "x"}}, "Path is required"},
        {Json{{"path", 1}, {"content", "x"}}, "Path is required"},
        {Json{{"path", "f.txt"}}, "Content is required"},
        {Json{{"path", "f.txt"}, {"content", Json::array()}}, "Content is required"},
        {Json{{"path", "plain/below.txt"}, {"content", "x"}}, "Not a directory (os error 20)"},
        {Json{{"path", "made/"}, {"content", "x"}}, "Is a directory (os error 21)"},
        {Json{{"path", std::string("cut\0.txt", 8)}, {"content", "x"}}, "Path contains a NUL character"},
    };
    for (const auto& c : cases) {
        auto answer = FileWriteTool().execute(c.input);
        ASSERT_FALSE(answer) << c.input.dump();
        EXPECT_EQ(answer.error().message(), c.error) << c.input.dump();
    }
    EXPECT_TRUE(stdfs::is_directory(temp_.path() / "made"));
    EXPECT_FALSE(stdfs::exists(temp_.path() / "f.txt"));
    // A path passed on as a C string would end at the NUL and create "cut" instead of the name
    // asked for.
    EXPECT_FALSE(stdfs::exists(temp_.path() / "cut"));
}

TEST_F(FileToolsTest, ReadAnswersTheContentAsStored) {
    // Line ends, trailing blanks and an embedded NUL must come back untouched. The explicit length
    // 10 carries the NUL into the string, and the last content is 1 MiB.
    for (std::string content : {std::string(), std::string("line\r\n\ttabbed  \n\n"), std::string("nul\0inside", 10),
                                std::string(size_t{1} << 20, 'a')}) {
        temp_.write("f.txt", content);
        auto answer = FileReadTool().execute(Json{{"path", "f.txt"}});
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(*answer, content);
    }
}

TEST_F(FileToolsTest, ReadRefusesWhatIsNotAWholeTextFile) {
    // 0xE9 opens a three-byte UTF-8 sequence, but a blank follows, so the error names index 3,
    // right after "caf". In the next file the sequence starts at index 8 and the text ends before
    // its third byte, which is reported as incomplete.
    temp_.write("latin1.txt", "caf\xE9 au lait");
    temp_.write("cut.txt", "ends in \xE2\x82");
    temp_.write("small.txt", "12345");
    stdfs::create_directory(temp_.path() / "folder");
    // Opening a pipe for reading normally waits for a writer, and none exists here, so a tool that
    // simply opened and read it could hang the test.
    ASSERT_EQ(::mkfifo((temp_.path() / "pipe").c_str(), 0600), 0);
    // Sparse: a size past the limit costs no disk.
    stdfs::path big = temp_.path() / "big.txt";
    temp_.write("big.txt", "");
    stdfs::resize_file(big, kMaxFileRead + 1);
    temp_.write("at_limit.txt", "");
    // Exactly the limit is still accepted; big.txt is one byte longer and is refused. The bytes
    // that resize_file adds are zeros, which are valid UTF-8.
    stdfs::resize_file(temp_.path() / "at_limit.txt", kMaxFileRead);

    struct Case {
        Json input;
        std::string error;
        // Rows that leave this out use the normal limit; a limit of 4 lets the five bytes of
        // small.txt go over it.
        size_t limit = kMaxFileRead;
    };
    const Case cases[] = {
        {Json::object(), "Path is required"},
        {Json{{"path", false}}, "Path is required"},
        {Json{{"path", "missing.txt"}}, "No such file or directory (os error 2)"},
        {Json{{"path", "folder"}}, "Is a directory (os error 21)"},
        {Json{{"path", "pipe"}}, "Not a regular file"},
        {Json{{"path", "latin1.txt"}}, "File is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
        {Json{{"path", "cut.txt"}}, "File is not valid UTF-8: incomplete utf-8 byte sequence from index 8"},
        {Json{{"path", "big.txt"}}, "File is too large to read (over 16 MiB)"},
        {Json{{"path", "small.txt"}}, "File is too large to read (over 4 bytes)", 4},
        // A file that says it is empty is still read only up to the limit.
        {Json{{"path", "/proc/self/maps"}}, "File is too large to read (over 4 bytes)", 4},
        {Json{{"path", std::string("small.txt\0.png", 14)}}, "Path contains a NUL character"},
    };
    for (const auto& c : cases) {
        auto answer = FileReadTool(c.limit).execute(c.input);
        ASSERT_FALSE(answer) << c.input.dump();
        EXPECT_EQ(answer.error().message(), c.error) << c.input.dump();
    }
    auto at_limit = FileReadTool().execute(Json{{"path", "at_limit.txt"}});
    ASSERT_TRUE(at_limit) << at_limit.error().message();
    EXPECT_EQ(at_limit->size(), kMaxFileRead);
}

}  // namespace
}  // namespace tarvenix::tools
