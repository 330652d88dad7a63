/*
 * Reads a file below the test data folder; ADD_FAILURE marks the test as failed but lets it run on
 * with an empty text.
 */
#include "support/test_data.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/fs.h"

namespace tarvenix::testing {

std::string test_data(std::string_view path) {
    auto text = fs::read_file(std::filesystem::path(TARVENIX_TEST_DATA) / path);
    if (!text) {
        ADD_FAILURE() << "Cannot read test data " << path << ": " << text.error().message();
        return "";
    }
    return *text;
}

}  // namespace tarvenix::testing
