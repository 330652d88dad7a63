/*
 * Checks a cache that keeps what a maker function built from a file's text and builds it again
 * once the file has changed. Counted tallies the maker's runs, which tells a kept result from a
 * fresh one when the text is the same. The tests cover a scripted series of changes, files changed
 * too recently to keep, and readers racing a writer.
 */
#include "common/file_cache.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tarvenix {
namespace {

using testing::TempHomeTest;

// Same file, same inode: what an editor or `echo >` does.
void write_in_place(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
}

struct Counted {
    int makes = 0;
    std::string operator()(std::string_view text) {
        ++makes;
        return std::string(text);
    }
};

TEST_F(TempHomeTest, FileCacheKeepsWhatWasMadeUntilTheFileChanges) {
    auto file = temp_.path() / "f.toml";
    fs::FileCache<std::string> cache(std::chrono::nanoseconds(0));  // every file counts as settled
    Counted make;
    // std::ref makes the cache call this very object; the runs of a copy would not show in
    // make.makes.
    auto get = [&] { return cache.get(file, std::ref(make)); };
    struct Step {
        std::function<void()> change;
        std::string want;  // empty: the read fails
        int makes;
    };
    // Each step builds on the one before, and makes is a running total: removal leaves it at 3,
    // the file's return brings it to 4.
    const std::vector<Step> steps{
        {[&] { write_in_place(file, "one"); }, "one", 1},
        {[] {}, "one", 1},
        {[&] { write_in_place(file, "three"); }, "three", 2},                      // another size
        {[&] { ASSERT_TRUE(fs::write_file_atomic(file, "sixes")); }, "sixes", 3},  // another inode
        {[] {}, "sixes", 3},
        {[&] { std::filesystem::remove(file); }, "", 3},
        {[&] { write_in_place(file, "one"); }, "one", 4},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        step.change();
        auto got = get();
        // No step writes an empty file, so "" can only stand for a failed read.
        EXPECT_EQ(got.value_or(""), step.want) << i;
        EXPECT_EQ(make.makes, step.makes) << i;
    }
}

TEST_F(TempHomeTest, FileCacheReadsAFileThatHadJustChangedAtEveryCall) {
    // Within one tick of the file system's clock a rewrite of the same size keeps every time
    // and the size, so what a file that has not settled gave is not kept.
    auto file = temp_.path() / "f.toml";
    write_in_place(file, "aaaa");
    // With an hour to settle, three reads make three times; with zero, the first result serves all
    // three.
    for (auto [settle, makes] : {std::pair{std::chrono::hours(1), 3}, std::pair{std::chrono::hours(0), 1}}) {
        fs::FileCache<std::string> cache(settle);
        Counted make;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(cache.get(file, std::ref(make)).value_or(""), "aaaa");
        EXPECT_EQ(make.makes, makes) << settle.count();
    }
}

TEST_F(TempHomeTest, FileCacheIsSharedByThreadsWhileTheFileIsReplaced) {
    auto file = temp_.path() / "f.toml";
    ASSERT_TRUE(fs::write_file_atomic(file, "a"));
    fs::FileCache<std::string> cache(std::chrono::nanoseconds(0));
    std::atomic<bool> stop = false;
    std::atomic<int> wrong = 0;
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                auto got = cache.get(file, [](std::string_view text) { return std::string(text); });
                // Each replacement is atomic, so a reader gets one whole text or the other, never
                // a failure or a mix.
                if (!got || (*got != "a" && *got != "bb")) ++wrong;
            }
        });
    }
    // The last turn, i = 39, is odd and leaves "a" for the final check.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(fs::write_file_atomic(file, i % 2 ? "a" : "bb"));
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(cache.get(file, [](std::string_view text) { return std::string(text); }).value_or(""), "a");
}

}  // namespace
}  // namespace tarvenix
