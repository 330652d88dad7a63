// A fresh home for one test: HOME points at a new temporary folder, USERPROFILE and every
// TARVENIX_* variable are unset, and the working folder moves into it. All is restored after.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tarvenix::testing {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return root_; }
    // ~/.tarvenix below the temporary HOME.
    std::filesystem::path home() const { return root_ / ".tarvenix"; }
    void write(const std::filesystem::path& relative, std::string_view content) const;
    std::string read(const std::filesystem::path& relative) const;

private:
    std::filesystem::path root_;
    std::filesystem::path old_cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// A gtest fixture holding a TempHome.
class TempHomeTest : public ::testing::Test {
protected:
    TempHome temp_;
};

}  // namespace tarvenix::testing
