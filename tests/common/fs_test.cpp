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

}  // namespace
}  // namespace tarvenix
