#include "common/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tarvenix {
namespace {

using testing::TempHomeTest;

TEST_F(TempHomeTest, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
    auto file = temp_.path() / "a" / "b" / "f.txt";
    ASSERT_TRUE(fs::create_dirs(file.parent_path()));
    ASSERT_TRUE(fs::write_file_atomic(file, "first", 0600));
    ASSERT_TRUE(fs::write_file_atomic(file, "second", 0600));
    EXPECT_EQ(*fs::read_file(file), "second");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(TempHomeTest, FileErrorsCarryTheOsText) {
    auto missing = fs::read_file(temp_.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::write_file_atomic(temp_.path() / "no" / "dir" / "f", "x"));
}

TEST_F(TempHomeTest, ReadsWholeFilesOfAnySize) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{200001}}) {
        std::string bytes(size, 'x');
        for (size_t i = 0; i < size; i += 97) bytes[i] = static_cast<char>('a' + i % 26);
        auto file = temp_.path() / "f";
        ASSERT_TRUE(fs::write_file_atomic(file, bytes));
        EXPECT_EQ(fs::read_file(file), bytes) << size;
    }
    // Files that report no size still read whole.
    auto status = fs::read_file("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("Name:"));
    EXPECT_NE(status->find("VmRSS:"), std::string::npos);
}

TEST_F(TempHomeTest, MoveAsideNeverReplacesAnExistingName) {
    auto file = temp_.path() / "f.json";
    auto name = [&](std::string_view suffix) { return temp_.path() / ("f.json.corrupt-42" + std::string(suffix)); };
    ASSERT_TRUE(fs::write_file_atomic(name(""), "earlier"));
    ASSERT_TRUE(fs::write_file_atomic(name("-2"), "earlier 2"));
    ASSERT_TRUE(fs::write_file_atomic(file, "bad"));

    auto moved = fs::move_aside(file, 42);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, name("-3"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(fs::read_file(name("")), "earlier");
    EXPECT_EQ(fs::read_file(name("-2")), "earlier 2");
    EXPECT_EQ(fs::read_file(name("-3")), "bad");

    // A folder in the file's place moves too; a missing file is no error and moves nothing.
    std::filesystem::create_directory(file);
    EXPECT_EQ(fs::move_aside(file, 43).value(), temp_.path() / "f.json.corrupt-43");
    EXPECT_EQ(fs::move_aside(file, 44).value(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "f.json.corrupt-44"));
}

}  // namespace
}  // namespace tarvenix
