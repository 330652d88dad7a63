/*
 * Saves, looks up and deletes provider records, mostly to pin down which one counts as the
 * default. Saving with the flag set moves the default to that record, and the lookups fall back to
 * the first stored row when none is marked. Tests that need states the save function would not
 * leave, such as two marked rows or a flag of 2, write them with sql(). The remaining tests check
 * that a failed save changes nothing and that values too large for 32 bits fail the reads.
 */
#include "db/llm_providers.h"

#include <map>

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace tarvenix::db {
namespace {

class LlmProvidersTest : public testing::DbTest {
protected:
    // Maps each provider name to its stored flag, so a comparison covers the whole table without
    // depending on row order. The list result is dereferenced unchecked, so call this only where
    // listing must succeed.
    std::map<std::string, int32_t> flags() {
        std::map<std::string, int32_t> out;
        auto all = list_llm_providers();
        for (const auto& p : *all) out[p.name] = p.is_default;
        return out;
    }
};

LlmProviderRecord provider(std::string name, int32_t is_default) {
    return {.name = std::move(name),
            .driver = "openai",
            .base_url = "http://127.0.0.1:1/v1",
            .model = "m",
            .temperature = 0.7,
            .thinking = 1,
            .max_tokens = 512,
            .is_default = is_default};
}

TEST_F(LlmProvidersTest, TheDefaultFollowsTheSaves) {
    struct Step {
        std::string name;
        int32_t is_default;
        std::map<std::string, int32_t> want;
        std::string default_name;
    };
    // The steps share one table and build on each other, so their order matters. Saving A with 0
    // into an empty table stores 1, but saving it again stores 0 because A is already there.
    // Saving B with 1 marks B alone, saving C with 0 leaves B marked, and saving A with 1 clears
    // B.
    for (const auto& s : std::vector<Step>{
             {"A", 0, {{"A", 1}}, "A"},  // the first one always becomes the default
             {"A", 0, {{"A", 0}}, "A"},  // saved again: no default, found by the fallback
             {"B", 1, {{"A", 0}, {"B", 1}}, "B"},
             {"C", 0, {{"A", 0}, {"B", 1}, {"C", 0}}, "B"},
             {"A", 1, {{"A", 1}, {"B", 0}, {"C", 0}}, "A"},  // moving the default
         }) {
        ASSERT_TRUE(save_llm_provider(provider(s.name, s.is_default)));
        EXPECT_EQ(flags(), s.want) << "after saving " << s.name;
        auto def = get_default_llm_provider();
        ASSERT_TRUE(def && *def);
        EXPECT_EQ((*def)->name, s.default_name);
    }
}

TEST_F(LlmProvidersTest, RecordsRoundTripAndLookupsAreExact) {
    // With no providers stored, the lookup succeeds with an empty value; it is not an error.
    EXPECT_EQ(*get_default_llm_provider(), std::nullopt);
    auto p = provider("OpenAI", 1);
    // An absent token limit must come back absent and be stored as NULL, which the typeof() query
    // below confirms.
    p.max_tokens.reset();
    ASSERT_TRUE(save_llm_provider(p));
    EXPECT_EQ(*get_llm_provider("OpenAI"), p);
    EXPECT_EQ(*get_llm_provider("openai"), std::nullopt);
    auto db = open_database();
    EXPECT_EQ(*db->query("SELECT typeof(max_tokens) FROM llm_providers", [](Row& r) { return r.text(0); }),
              std::vector<std::string>{"null"});

    // This row has an integer literal as its temperature, which must still read as 1.0, and a flag
    // of 2, which is neither of the usual values.
    sql("INSERT INTO llm_providers VALUES ('int-temp', 'ollama', '', 'x', 1, 0, 100, 2)");
    auto read = *get_llm_provider("int-temp");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->temperature, 1.0);
    EXPECT_EQ(read->max_tokens, 100);

    // A stored 2 is not default: with OpenAI's flag cleared the fallback takes the first row.
    sql("UPDATE llm_providers SET is_default = 0 WHERE name = 'OpenAI'");
    EXPECT_EQ((*get_default_llm_provider())->name, "OpenAI");
    ASSERT_TRUE(delete_llm_provider("OpenAI"));
    ASSERT_TRUE(delete_llm_provider("int-temp"));
    // Deleting a name that is not stored succeeds, so callers need not check for it first.
    ASSERT_TRUE(delete_llm_provider("never-there"));
    EXPECT_TRUE(list_llm_providers()->empty());
}

// The one-statement lookup picks what the named read, then the default read, would pick.
TEST_F(LlmProvidersTest, NamedOrDefaultPicksAsTheTwoReadsDo) {
    // Each case lists the stored rows, the requested name and the provider expected, where nullopt
    // means that none is found.
    struct Case {
        std::vector<std::string> rows;  // name:is_default, inserted in this order
        std::string name;
        std::optional<std::string> want;
    };
    for (const auto& c : std::vector<Case>{
             {{}, "A", std::nullopt},
             {{}, "", std::nullopt},
             {{"A:0", "B:1"}, "A", "A"},
             {{"A:0", "B:1"}, "a", "B"},         // names are exact
             {{"A:0", "B:1"}, "", "B"},          // no name: the marked one
             {{":0", "B:1"}, "", "B"},           // an empty name never picks a row named ""
             {{"C:0", "A:0", "B:2"}, "Z", "C"},  // none marked: the first stored
             {{"C:1", "A:0", "B:1"}, "Z", "C"},  // two marked by another writer: the first of them
             {{"C:0", "A:1"}, "C", "C"},
         }) {
        // Clearing the table keeps the cases independent, and raw inserts allow flag combinations
        // that saving would have changed.
        sql("DELETE FROM llm_providers");
        for (const auto& row : c.rows) {
            // The text before the colon is the name and the rest is the flag, so ":0" stores a row
            // with an empty name and flag 0.
            auto colon = row.find(':');
            sql("INSERT INTO llm_providers VALUES (?, 'openai', '', 'm', 0.5, 0, NULL, ?)", row.substr(0, colon),
                static_cast<int64_t>(std::stoi(row.substr(colon + 1))));
        }
        auto got = get_llm_provider_or_default(c.name);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got ? std::optional((*got)->name) : std::nullopt, c.want) << c.name << " of " << c.rows.size();
    }
    // The rows of the last case are still here, with A marked as default. The thinking value
    // 4294967296 does not fit in 32 bits, so the lookup must report that the named row is
    // unreadable and not quietly settle for A.
    sql("INSERT INTO llm_providers VALUES ('big', 'd', '', 'm', 0.5, 4294967296, NULL, 1)");
    EXPECT_FALSE(get_llm_provider_or_default("big"));
}

TEST_F(LlmProvidersTest, AFailedSaveLeavesNoSecondDefault) {
    ASSERT_TRUE(save_llm_provider(provider("A", 1)));
    // The trigger aborts every update of the table, so clearing A's flag fails while B is being
    // saved. The flags afterwards show A still marked and no row for B, so the save is all or
    // nothing.
    sql("CREATE TRIGGER refuse_clear BEFORE UPDATE ON llm_providers BEGIN SELECT RAISE(ABORT, 'clearing refused'); "
        "END");
    auto saved = save_llm_provider(provider("B", 1));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "clearing refused");
    EXPECT_EQ(flags(), (std::map<std::string, int32_t>{{"A", 1}}));
}

TEST_F(LlmProvidersTest, OutOfRangeFlagsFailTheReads) {
    sql("INSERT INTO llm_providers VALUES ('big', 'd', '', 'm', 0.5, 4294967296, NULL, 0)");
    auto all = list_llm_providers();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "column 5 (thinking) holds 4294967296, out of range for a 32-bit integer");
    // The row is unmarked, yet the default lookup fails as well, because the fallback picks it as
    // the only row and then cannot read it.
    EXPECT_FALSE(get_llm_provider("big"));
    EXPECT_FALSE(get_default_llm_provider());
}

}  // namespace
}  // namespace tarvenix::db
