/*
 * Pins down the text format of stored memory entries by running the parser and both serializers,
 * pretty and compact, against exact strings. Writing is checked byte for byte, reading by
 * comparing whole MemoryEntry values, and rejected input by its full error message, with path,
 * line and column. Several tests feed serializer output back into the parser, so the two sides
 * must agree on field order, null handling and number precision. The tests share no state beyond
 * the object_entry helper, which builds a one-entry list for the acceptance and rejection tables.
 */
#include "memory/memory_file.h"

#include <limits>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "support/temp_home.h"
#include "support/test_data.h"

namespace tarvenix::memory {
namespace {

using Json = nlohmann::json;
using tarvenix::json::Writer;
using testing::test_data;

// A valid object entry with `fields` replacing or adding members (written in that order).
std::string object_entry(std::string_view fields) {
    // The object is left open after last_updated with no trailing comma, so non-empty `fields`
    // must bring its own leading comma. Repeating a name already present does not replace it; the
    // parser rejects the duplicate. The fixed prefix is 88 characters long, which the expected
    // columns in the rejection table build on: a comma lands in column 89.
    return R"([{"id":"a","content":"c","embedding":[0.5],"metadata":{},"created_at":1,"last_updated":2)" +
           std::string(fields) + "}]";
}

// Text equality shows that the golden files are already in the writer's own form, down to white
// space and escapes. The second parse then shows that no value changes on the way out and back in.
TEST(MemoryFile, GoldenFilesRoundTripByteForByte) {
    for (const char* name : {"entries_pretty.json", "empty.json"}) {
        std::string text = test_data(std::string("memory/") + name);
        auto entries = parse_memory_entries(text);
        // The assertion stops the test before a failed result is dereferenced, and the streamed
        // name tells which golden file broke.
        ASSERT_TRUE(entries) << name << ": " << entries.error().message();
        EXPECT_EQ(serialize_memory_entries_pretty(*entries), text) << name;
        auto again = parse_memory_entries(serialize_memory_entries_pretty(*entries));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *entries) << name;
    }

    // A round trip alone would miss a mistake that reader and writer share, so the decoded values
    // are also compared with constants.
    auto entries = *parse_memory_entries(test_data("memory/entries_pretty.json"));
    ASSERT_EQ(entries.size(), 3u);
    // Covers a quote, a backslash, newline, tab, a control character and multi-byte UTF-8 in one
    // string.
    EXPECT_EQ(entries[0].content, "The operator says \"hi\"\\bye\n\tGrüße 日本 🎉 \x01");
    EXPECT_EQ(entries[0].embedding[6], std::numeric_limits<float>::max());
    // The largest 64-bit value has no exact double; a reader going through floating point would
    // round it up to 2^64.
    EXPECT_EQ(entries[0].last_updated, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(entries[0].relevance_score, 0.75f);
    EXPECT_TRUE(entries[1].metadata.is_null());
    EXPECT_FALSE(entries[1].relevance_score);
}

// A large file is written piece by piece: the pieces, however the entries fall across them,
// join into the text of the whole list, each entry as it stands alone in a list of one.
TEST(MemoryFile, PiecesJoinIntoTheWholeText) {
    std::vector<MemoryEntry> entries;
    // The expected text is assembled from entries serialized one at a time, so it does not depend
    // on where PrettyPieces cuts.
    std::string want = "[\n";
    for (std::size_t i = 0; i < 300; ++i) {
        // The remainder is taken before the 1 is added, so lengths run from 1 to at most 1536 and
        // are never zero: i = 42 gives 1554 % 1536 + 1 = 19. The varying sizes move entry
        // boundaries around relative to piece boundaries.
        std::vector<float> vector(1 + i * 37 % 1536);
        // k * i % 97 stays within 0 to 96, so values run from -3 to about 10.7, mixing negatives,
        // whole numbers and long fractions.
        for (std::size_t k = 0; k < vector.size(); ++k) vector[k] = static_cast<float>(k * i % 97) / 7.0f - 3.0f;
        entries.push_back({"e" + std::to_string(i), std::string(i * 997 % 5000, 'x'), std::move(vector),
                           Json{{"n", i}, {"list", {1, "two", nullptr}}}, i, i + 1, std::nullopt});
        std::string alone = serialize_memory_entries_pretty(std::vector<MemoryEntry>{entries.back()});
        if (i > 0) want += ",\n";
        want += alone.substr(2, alone.size() - 4);  // without "[\n" and "\n]"
    }
    want += "\n]";
    // The explicit reference return type matters: a lambda without it would return a copy of the
    // entry on each call.
    auto same = [](const MemoryEntry& e) -> const MemoryEntry& { return e; };
    PrettyPieces pieces(entries, same);
    std::string joined;
    std::size_t count = 0;
    while (auto piece = pieces.next()) {
        ++count;
        joined += *piece;
    }
    // With a single piece the join check below would prove nothing about splitting.
    EXPECT_GT(count, 2u);
    EXPECT_EQ(joined, want);
    EXPECT_EQ(serialize_memory_entries_pretty(entries), want);
    EXPECT_EQ(*parse_memory_entries(joined), entries);

    // An empty list still yields one piece, the complete text "[]", before the sequence ends.
    const std::vector<MemoryEntry> empty;
    PrettyPieces none(empty, same);
    EXPECT_EQ(none.next(), "[]");
    EXPECT_FALSE(none.next());
}

TEST(MemoryFile, CompactFormHasNoWhiteSpace) {
    // The metadata is built with "k" before "b", yet the expected text has "b" first, because the
    // JSON object keeps its keys sorted. The second entry covers empty and null members.
    std::vector<MemoryEntry> entries = {
        {"a", "x \"y\"", {1.0f, 0.25f}, {{"k", {1, 2}}, {"b", "é"}}, 5, 6, std::nullopt},
        {"b", "", {}, nullptr, 0, 0, 0.5f},
    };
    // Whole floats keep their fraction (1.0, not 1), and an absent relevance_score is written as
    // null rather than left out.
    std::string want = R"([{"id":"a","content":"x \"y\"","embedding":[1.0,0.25],"metadata":{"b":"é","k":[1,2]},)"
                       R"("created_at":5,"last_updated":6,"relevance_score":null},)"
                       R"({"id":"b","content":"","embedding":[],"metadata":null,"created_at":0,"last_updated":0,)"
                       R"("relevance_score":0.5}])";
    EXPECT_EQ(serialize_memory_entries(entries), want);
    EXPECT_EQ(serialize_memory_entries({}), "[]");

    // The overload taking a Writer puts the list into a larger document under construction, and
    // must add the same bytes as the standalone call.
    std::string answer;
    Writer writer(answer);
    writer.begin_object();
    writer.key("memories");
    serialize_memory_entries(writer, entries);
    writer.end_object();
    EXPECT_EQ(answer, R"({"memories":)" + want + "}");
}

// JSON has no infinity or NaN. The replacement is not symmetric on reading: a null relevance_score
// comes back as absent, while a null inside an embedding is refused, as the rejection table shows.
TEST(MemoryFile, NonFiniteFloatsAreWrittenAsNull) {
    float inf = std::numeric_limits<float>::infinity();
    std::vector<MemoryEntry> entries = {{"a", "c", {inf}, nullptr, 1, 1, std::numeric_limits<float>::quiet_NaN()}};
    EXPECT_EQ(serialize_memory_entries(entries),
              R"([{"id":"a","content":"c","embedding":[null],"metadata":null,"created_at":1,"last_updated":1,)"
              R"("relevance_score":null}])");
}

// Accepted variations are a missing or null relevance_score, unknown members, any member order,
// escaped member names, leading white space, and an entry given as an array of seven values in
// field order. Names are case-sensitive, so "ID" counts as unknown and does not clash with "id".
TEST(MemoryFile, LenientWhereTheFormatAllows) {
    struct Case {
        std::string text;
        MemoryEntry want;
    };
    MemoryEntry plain{"a", "c", {0.5f}, Json::object(), 1, 2, std::nullopt};
    MemoryEntry scored = plain;
    scored.relevance_score = 0.25f;
    // Null metadata and an empty object are different values and must stay distinct after parsing.
    MemoryEntry with_null = plain;
    with_null.metadata = nullptr;
    MemoryEntry whole{"a", "c", {1.0f, 0.1f}, Json::object(), 1, 2, std::nullopt};
    for (const auto& c : std::initializer_list<Case>{
             {object_entry(""), plain},
             {object_entry(R"(,"relevance_score":null)"), plain},
             {object_entry(R"(,"relevance_score":0.25)"), scored},
             {object_entry(R"(,"extra":{"any":[1,{"x":null}]},"ID":5)"), plain},
             {R"([{"last_updated":2,"created_at":1,"metadata":{},"embedding":[0.5],"content":"c","id":"a"}])", plain},
             {R"([{"\u0069d":"a","content":"c","embedding":[0.5],"metadata":null,"created_at":1,"last_updated":2}])",
              with_null},
             {R"( [["a","c",[0.5],{},1,2,null]] )", plain},
             {R"([["a","c",[0.5],{},1,2,0.25]])", scored},
             {"\n\t\r [" + object_entry("").substr(1), plain},
             // Integers and fractions alike become the nearest 32-bit float.
             {R"([["a","c",[1,0.1000000000000000055511151231257827],{},1,2,null]])", whole},
         }) {
        auto got = parse_memory_entries(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        ASSERT_EQ(got->size(), 1u) << c.text;
        EXPECT_EQ(got->front(), c.want) << c.text;
    }
    // Unknown members are skipped, not kept: rewriting the entry loses "extra" and gains an
    // explicit null relevance_score.
    auto dropped = *parse_memory_entries(object_entry(R"(,"extra":1)"));
    EXPECT_EQ(serialize_memory_entries(dropped),
              R"([{"id":"a","content":"c","embedding":[0.5],"metadata":{},"created_at":1,"last_updated":2,)"
              R"("relevance_score":null}])");
}

// A parsed array grows as it is read; what the reader holds after must not keep that room.
TEST(MemoryFile, ParsedVectorsHoldNoSpareRoom) {
    std::vector<MemoryEntry> entries;
    // If growth doubles the capacity, sizes 3, 5 and 1025 would leave room for 4, 8 and 2048
    // floats unless trimmed; 0 and 1 cover the smallest vectors.
    for (std::size_t size : {0, 1, 3, 5, 1025}) {
        entries.push_back(
            {"e" + std::to_string(size), "c", std::vector<float>(size, 0.5f), nullptr, 1, 1, std::nullopt});
    }
    for (const auto& text : {serialize_memory_entries_pretty(entries), serialize_memory_entries(entries)}) {
        auto got = parse_memory_entries(text);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, entries);
        for (const auto& e : *got) EXPECT_EQ(e.embedding.capacity(), e.embedding.size()) << e.id;
    }
}

// Messages start with the path to the failing value: [0][4] is the fifth value of an entry in
// array form, [0].created_at a member in object form, and ? stands in when the key itself could
// not be read. Errors about the top-level value carry no path.
TEST(MemoryFile, StrictReaderRejections) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns count from 1 and usually name the last character read. In the duplicate created_at
    // case, 88 prefix characters, a comma and the 12-character quoted key give 101. Numbers are
    // reported by parsed value, so 1e0 appears as 1.0, and 18446744073709551616, one past the
    // unsigned 64-bit range, appears as a floating point number. When several fields are missing,
    // the first in field order is named.
    for (const auto& c : std::initializer_list<Case>{
             {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
             {"", "EOF while parsing a value at line 1 column 0"},
             {"null", "invalid type: null, expected a sequence at line 1 column 4"},
             {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
             {"[] x", "trailing characters at line 1 column 4"},
             {"[]\n[]", "trailing characters at line 2 column 1"},
             {"[5]", "[0]: invalid type: integer `5`, expected struct MemoryEntry at line 1 column 2"},
             {R"([{"id":"a","id":"b"}])", "[0]: duplicate field `id` at line 1 column 15"},
             {object_entry(R"(,"created_at":1)"), "[0]: duplicate field `created_at` at line 1 column 101"},
             {R"([{"ID":"a","Content":"c","embedding":[],"metadata":null,"created_at":1,"last_updated":1}])",
              "[0]: missing field `id` at line 1 column 88"},
             {R"([{"id":"a","last_updated":1,"embedding":[],"metadata":null}])",
              "[0]: missing field `content` at line 1 column 59"},
             {R"([{"id":"a","content":"c","embedding":[],"created_at":1,"last_updated":1}])",
              "[0]: missing field `metadata` at line 1 column 72"},
             {R"([["a","c",[],null,1,1]])",
              "[0]: invalid length 6, expected struct MemoryEntry with 7 elements at line 1 column 22"},
             {R"([["a","c",[],null,1,1,null,8]])", "[0]: trailing characters at line 1 column 28"},
             {R"([["a","c",[],null,1.0,1,null]])",
              "[0][4]: invalid type: floating point `1.0`, expected u64 at line 1 column 21"},
             {R"([["a","c",[],null,1,1e0,null]])",
              "[0][5]: invalid type: floating point `1.0`, expected u64 at line 1 column 23"},
             {R"([["a","c",[],null,-1,1,null]])",
              "[0][4]: invalid value: integer `-1`, expected u64 at line 1 column 20"},
             {R"([["a","c",[],null,18446744073709551616,1,null]])",
              "[0][4]: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column "
              "38"},
             {R"([["a","c",[],null,"1",1,null]])",
              "[0][4]: invalid type: string \"1\", expected u64 at line 1 column 21"},
             {R"([["a","c",[],null,null,1,null]])", "[0][4]: invalid type: null, expected u64 at line 1 column 22"},
             {R"([[null,"c",[],null,1,1,null]])", "[0][0]: invalid type: null, expected a string at line 1 column 6"},
             {R"([["a",7,[],null,1,1,null]])",
              "[0][1]: invalid type: integer `7`, expected a string at line 1 column 7"},
             {R"([["a","c",null,null,1,1,null]])",
              "[0][2]: invalid type: null, expected a sequence at line 1 column 14"},
             {R"([["a","c",[1,null],null,1,1,null]])",
              "[0][2][1]: invalid type: null, expected f32 at line 1 column 17"},
             {R"([["a","c",[],null,1,1,"x"]])", "[0][6]: invalid type: string \"x\", expected f32 at line 1 column 25"},
             {object_entry(R"(,"relevance_score":"x")"),
              "[0].relevance_score: invalid type: string \"x\", expected f32 at line 1 column 110"},
             {R"([{"id":"a","content":"c","embedding":[],"metadata":null,"created_at":1.0,"last_updated":1}])",
              "[0].created_at: invalid type: floating point `1.0`, expected u64 at line 1 column 72"},
             {object_entry(",]"), "[0].?: key must be a string at line 1 column 90"},
         }) {
        auto got = parse_memory_entries(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.message) << c.text;
    }
}

TEST(MemoryFile, FilePathNamesTheAgentUnchanged) {
    // memory_file_path receives only the agent name, so the temporary home must exist before the
    // calls for the results to lie under it. Upper case and spaces pass into the file name as they
    // are.
    testing::TempHome home;
    EXPECT_EQ(memory_file_path("Alpha"), home.home() / "data" / "memory_Alpha.json");
    EXPECT_EQ(memory_file_path("my agent"), home.home() / "data" / "memory_my agent.json");
}

}  // namespace
}  // namespace tarvenix::memory
