/*
 * Stresses a shared configuration with four reading threads while the main thread replaces it 2000
 * times, then checks that the last replacement is the one that remains.
 */
#include "config/shared_config.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvenix::config {
namespace {

// Readers never see half of a replacement: the model and the key always belong together.
TEST(SharedConfig, ReadersSeeWholeReplacements) {
    auto make = [](int i) {
        Config c = Config::default_config();
        c.llm_model = "model-" + std::to_string(i);
        c.llm_api_key = "key-" + std::to_string(i);
        return c;
    };
    auto shared = make_shared_config(make(0));
    std::atomic<bool> done = false;
    std::atomic<int> torn = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                // Both strings are copied inside one read call. Two separate calls could straddle
                // a replacement and differ legitimately.
                auto [model, key] = shared->read([](const Config& c) { return std::pair(c.llm_model, c.llm_api_key); });
                // Dropping "model-" and "key-" leaves the number, so "model-7" beside "key-8"
                // counts as torn.
                if (model.substr(6) != key.substr(4)) ++torn;
            }
        });
    }
    for (int i = 1; i <= 2000; ++i) shared->replace(make(i));
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(shared->snapshot(), make(2000));
}

}  // namespace
}  // namespace tarvenix::config
