/*
 * Pins how the allowed_senders list is read from a channel's JSON config, how a sender is matched
 * against it, and how often an unknown sender is logged. Broken or missing config yields an empty
 * list.
 */
#include "channels/allowed_senders.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tarvenix::channels {
namespace {

TEST(AllowedSenders, ReadsTextsAndWholeNumbersAndAdmitsNobodyOtherwise) {
    using List = std::vector<std::string>;
    struct Case {
        std::string_view config;
        List want;
    };
    // 18446744073709551615 is the largest unsigned 64-bit value, so it must not pass through a
    // signed integer or a double. 1e3 is whole in value but is parsed as a floating-point number
    // and dropped.
    const Case cases[] = {
        {R"({"allowed_senders":["4915", 7, -42, 18446744073709551615]})", {"4915", "7", "-42", "18446744073709551615"}},
        {R"({"allowed_senders":[1.5, 1e3, true, null, {}, [], ""]})", {}},
        {R"({"allowed_senders":[]})", {}},
        {R"({"allowed_senders":"7"})", {}},
        {R"({"phone_number_id":"1"})", {}},
        {"{}", {}},
        {"", {}},
        {"not json", {}},
        {R"(["7"])", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(allowed_senders(c.config), c.want) << c.config;

    const std::string_view config = R"({"allowed_senders":["4915", 7]})";
    struct Who {
        std::string_view sender;
        bool ok;
    };
    // Matching is on the exact text: the number 7 admits "7" but not "07", and "491" does not
    // match as a prefix of "4915".
    for (auto [sender, ok] : std::initializer_list<Who>{
             {"4915", true}, {"7", true}, {"07", false}, {"491", false}, {"", false}, {"+4915", false}}) {
        EXPECT_EQ(sender_allowed(config, sender), ok) << sender;
    }
    EXPECT_FALSE(sender_allowed(R"({"allowed_senders":[""]})", ""));
}

TEST(AllowedSenders, AStrangerIsLoggedOncePerChannel) {
    tarvenix::testing::LogCapture logs;
    warn_unknown_sender("tg", "99");
    warn_unknown_sender("tg", "99");
    warn_unknown_sender("tg", "100");
    warn_unknown_sender("other", "99");
    size_t warnings = 0;
    for (const auto& r : logs.records()) {
        if (r.level == spdlog::level::warn) ++warnings;
    }
    // Three distinct pairs of channel and sender: tg/99, tg/100 and other/99. The repeated tg/99
    // adds none.
    EXPECT_EQ(warnings, 3u);
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "\"100\"")) << logs.text();
    // A control character cannot forge a log line of its own.
    warn_unknown_sender("tg", "1\nFAKE");
    EXPECT_EQ(logs.text().find("1\nFAKE"), std::string::npos);
}

}  // namespace
}  // namespace tarvenix::channels
