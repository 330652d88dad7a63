/*
 * Stores and reads back the user's profile, its summary, the appearance settings, system metadata
 * and the notes of handled messages. Calls return a result that is dereferenced to reach the
 * value, so an absent row is a successful nullopt and an unreadable one is an error. Tests write
 * through these calls, and drop to raw SQL where a row needs an age or a storage type that the
 * calls would not give it. Within a test, the steps share one database, so a later step also
 * checks what earlier ones left behind.
 */
#include "db/user_profile.h"

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace tarvenix::db {
namespace {

class UserProfileTest : public testing::DbTest {};

TEST_F(UserProfileTest, NothingStoredYet) {
    // The star unwraps the result and leaves the inner optional: nothing stored is no error.
    // Appearance differs, as it falls back to an empty JSON object.
    EXPECT_EQ(*get_user_profile(), std::nullopt);
    EXPECT_EQ(*get_appearance(), "{}");
    EXPECT_EQ(*get_system_metadata("update_first_seen_version"), std::nullopt);
}

TEST_F(UserProfileTest, EachSaveReplacesTheProfileWhole) {
    struct Step {
        std::string profile;
        std::optional<std::string_view> summary;
    };
    // The steps build on each other: the second must clear the summary that the first stored, and
    // the third must keep an empty summary apart from none.
    for (const auto& s : std::vector<Step>{
             {R"({"name":"Op"})", "Likes brevity."},
             {R"({"name":"Op","tz":"UTC"})", std::nullopt},  // erases the stored summary
             {"{}", ""},
         }) {
        auto before = now();
        ASSERT_TRUE(save_user_profile(s.profile, s.summary));
        auto got = *get_user_profile();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->profile_json, s.profile);
        EXPECT_EQ(got->summary, s.summary ? std::optional<std::string>(*s.summary) : std::nullopt);
        // Times are whole seconds, so a save may well carry the same second as `before`; the
        // bounds therefore include equality.
        EXPECT_GE(got->last_updated, before);
        EXPECT_LE(got->last_updated, now());
        EXPECT_EQ(count("user_profile"), 1);
    }
}

// A summary lands only on the profile text it was made from, and leaves that text alone.
TEST_F(UserProfileTest, SummaryIsStoredOnlyOverTheProfileItSummarises) {
    // With no profile row there is nothing to match, and the refused summary must not create one.
    EXPECT_EQ(save_user_profile_summary("{}", "nothing to summarise"), false);
    EXPECT_EQ(count("user_profile"), 0);

    ASSERT_TRUE(save_user_profile(R"({"name":"Op"})", "sent by the browser"));
    struct Case {
        std::string_view summarised;
        std::string_view summary;
        bool stored;
        std::optional<std::string> want;
    };
    // The text must match exactly: a changed letter case or one extra blank refuses the summary.
    // The refusals come first, while the browser's summary is still there to survive them; then an
    // empty summary replaces it.
    for (const auto& c : std::vector<Case>{
             {R"({"name":"Old"})", "stale", false, "sent by the browser"},
             {R"({"name":"op"})", "case differs", false, "sent by the browser"},
             {R"({"name":"Op"} )", "trailing blank", false, "sent by the browser"},
             {R"({"name":"Op"})", "", true, ""},
             {R"({"name":"Op"})", "  Name: Op\n", true, "  Name: Op\n"},
         }) {
        SCOPED_TRACE(c.summary);
        auto before = now();
        EXPECT_EQ(save_user_profile_summary(c.summarised, c.summary), c.stored);
        auto got = *get_user_profile();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->profile_json, R"({"name":"Op"})");
        EXPECT_EQ(got->summary, c.want);
        if (c.stored) {
            EXPECT_GE(got->last_updated, before);
        }
    }
}

TEST_F(UserProfileTest, AppearanceAndMetadataKeepTheirTextsExactly) {
    // Odd spacing, a tab, non-ASCII letters and trailing blanks would not survive parsing and
    // rewriting the JSON, so equality shows that the text is stored as given.
    const std::string settings = "{ \"theme\" : \"dark\",\n\t\"font\": \"Ünï\" }  ";
    ASSERT_TRUE(save_appearance(settings));
    EXPECT_EQ(*get_appearance(), settings);
    ASSERT_TRUE(save_appearance("not json"));
    EXPECT_EQ(*get_appearance(), "not json");

    ASSERT_TRUE(set_system_metadata("update_first_seen_version", "1.2.0"));
    // The second write replaces the first, and an empty value still counts as stored. Keys are
    // case-sensitive.
    ASSERT_TRUE(set_system_metadata("update_first_seen_version", ""));
    EXPECT_EQ(*get_system_metadata("update_first_seen_version"), "");
    EXPECT_EQ(*get_system_metadata("Update_First_Seen_Version"), std::nullopt);
    EXPECT_EQ(count("system_metadata"), 1);
}

// A chat message delivered again, also to a later run of the program, is found noted; a
// note older than a week is forgotten, and other metadata is left alone.
TEST_F(UserProfileTest, AHandledMessageIsNotedOnceForAWeek) {
    EXPECT_EQ(note_handled_message("whatsapp 555 wamid.1"), true);
    EXPECT_EQ(note_handled_message("whatsapp 555 wamid.1"), false);
    EXPECT_EQ(note_handled_message("whatsapp 556 wamid.1"), true);

    constexpr int64_t kDay = 24 * 60 * 60;
    // Notes are metadata rows named "handled_" plus the message, with the time in seconds as text.
    // Inserting them directly allows a past time: at 8 days "old" counts as new again, at 6 days
    // "recent" is still known.
    sql("INSERT INTO system_metadata VALUES ('handled_old', ?1), ('handled_recent', ?2)",
        std::to_string(now() - 8 * kDay), std::to_string(now() - 6 * kDay));
    // A time of 0 is far older than a week, but the key lacks the "handled_" prefix, so clearing
    // old notes must pass it by.
    ASSERT_TRUE(set_system_metadata("update_first_seen_timestamp", "0"));
    EXPECT_EQ(note_handled_message("old"), true);
    EXPECT_EQ(note_handled_message("recent"), false);
    EXPECT_EQ(*get_system_metadata("update_first_seen_timestamp"), "0");
}

TEST_F(UserProfileTest, UnreadableValuesAreErrors) {
    // SQLite does not turn a BLOB into text on insert. The column number in the error counts from
    // 0 in the query's result, not in the table, where summary comes third.
    sql("INSERT INTO user_profile VALUES (1, '{}', x'35', 0)");
    sql("INSERT INTO appearance_settings VALUES ('current', x'7b7d')");
    auto profile = get_user_profile();
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().message(), "column 1 (summary) holds BLOB where TEXT is expected");
    auto appearance = get_appearance();
    ASSERT_FALSE(appearance);
    EXPECT_EQ(appearance.error().message(), "column 0 (value) holds BLOB where TEXT is expected");
}

}  // namespace
}  // namespace tarvenix::db
