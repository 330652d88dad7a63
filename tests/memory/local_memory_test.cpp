/*
 * Checks a store of facts that keeps each one with its embedding vector in a JSON file, finds them
 * again by cosine similarity and merges new facts that are nearly the same as a held one. Most
 * tests write the file directly, open a memory on it, script the embedder's vectors, make a change
 * and read the file back, so both the held list and the saved one are compared. Handles on one
 * file share their state while one of them lives, and every change takes the file's lock, reads in
 * what others saved and replaces the file. Further tests inject failing system calls, use threads
 * and child processes, and pin scores bit for bit.
 */
#include "memory/local_memory.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <malloc.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "fakes/fake_embedder.h"
#include "memory/memory_file.h"
#include "support/child_processes.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_env.h"

namespace tarvenix::memory {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Whole seconds, the unit of the entries' stamps, so a test can bound a stamp by a reading taken
// before the change.
std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Both stamps default to 100, far in the past, so a change that renews last_updated shows up
// against the current time.
MemoryEntry entry(std::string id, std::vector<float> vector, Json metadata = Json::object(),
                  std::uint64_t last_updated = 100) {
    return {id, "fact " + id, std::move(vector), std::move(metadata), 100, last_updated, std::nullopt};
}

// A read that fails gives a marker text that no test expects, so the comparison fails with a
// readable message instead of the test ending on a missing value.
std::string read(const stdfs::path& path) { return fs::read_file(path).value_or("<unreadable>"); }

std::vector<std::string> ids(const std::vector<MemoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

std::vector<std::string> contents(const std::vector<MemoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.content);
    return out;
}

class LocalMemoryTest : public testing::TempHomeTest {
protected:
    void SetUp() override { stdfs::create_directories(temp_.home() / "data"); }

    // Each call gives another handle on the same file. While an earlier handle lives the state is
    // shared; once the last is gone, the next call reads the file afresh.
    std::shared_ptr<LocalMemory> open() { return LocalMemory::open(file_, embedder_); }

    // Writes the file as another process would.
    void write_file(const std::vector<MemoryEntry>& entries) {
        ASSERT_TRUE(fs::write_file_atomic(file_, serialize_memory_entries_pretty(entries)));
    }
    // Goes past the memory under test and parses the file itself, so what it returns was really
    // saved and not merely held.
    std::vector<MemoryEntry> on_disk() {
        auto text = fs::read_file(file_);
        EXPECT_TRUE(text) << file_;
        if (!text) return {};
        auto entries = parse_memory_entries(*text);
        EXPECT_TRUE(entries) << entries.error().message();
        return entries.value_or(std::vector<MemoryEntry>{});
    }
    // The folder's files, but for the memory file's lock, which stays once made.
    std::vector<stdfs::path> data_files() {
        std::vector<stdfs::path> out;
        for (const auto& f : stdfs::directory_iterator(file_.parent_path())) {
            if (f.path() != fs::lock_path(file_)) out.push_back(f.path().filename());
        }
        // Directory order is unspecified. Sorted, memory_Alpha.json comes before
        // memory_Alpha.json.corrupt-..., which is why tests can take files[1] as the copy moved
        // aside.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Set up before SetUp runs, when the base fixture is already built, so the path is fixed for
    // the whole test.
    stdfs::path file_ = memory_file_path("Alpha");
    std::shared_ptr<testing::FakeEmbedder> embedder_ = std::make_shared<testing::FakeEmbedder>();
};

TEST(CosineSimilarity, ComparesTheCommonPrefix) {
    struct Case {
        std::vector<float> a, b;
        float want;
    };
    // In the fourth case both the product and the squared lengths are taken over two values: 25 /
    // (5 * 5) = 1, whatever the 100 would add. A zero or empty vector has no direction, and the
    // result is then 0 rather than the NaN of a division by zero.
    for (const auto& c : std::initializer_list<Case>{
             {{1, 0}, {1, 0}, 1.0f},
             {{1, 0}, {-1, 0}, -1.0f},
             {{1, 0}, {0, 1}, 0.0f},
             {{3, 4}, {3, 4, 100}, 1.0f},  // the longer vector's tail is ignored, also in its norm
             {{}, {1, 2}, 0.0f},
             {{0, 0}, {1, 2}, 0.0f},
             {{1, 2}, {0, 0}, 0.0f},
             {{0, 5}, {1, 0, 7}, 0.0f},
         }) {
        EXPECT_FLOAT_EQ(cosine_similarity(c.a, c.b), c.want) << c.a.size() << " " << c.b.size();
    }
}

TEST_F(LocalMemoryTest, MissingFileIsEmptyUntilTheFirstChange) {
    auto memory = open();
    EXPECT_TRUE(memory->list()->empty());
    // Opening and listing must not create the file; only the store below does.
    EXPECT_FALSE(stdfs::exists(file_));

    embedder_->set("the sky is blue", {1, 0});
    std::uint64_t before = now_seconds();
    auto id = memory->store("the sky is blue", Json{{"source", "cli"}});
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->size(), 36u);

    auto entries = on_disk();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, *id);
    EXPECT_EQ(entries[0].content, "the sky is blue");
    EXPECT_EQ(entries[0].embedding, (std::vector<float>{1, 0}));
    EXPECT_EQ(entries[0].metadata, (Json{{"source", "cli"}}));
    EXPECT_GE(entries[0].created_at, before);
    // A new entry gets one reading of the clock for both stamps, so equality holds even when a
    // second ends during the store.
    EXPECT_EQ(entries[0].created_at, entries[0].last_updated);
    EXPECT_FALSE(entries[0].relevance_score);
}

TEST_F(LocalMemoryTest, NearlyIdenticalFactsMergeIntoTheFirstMatch) {
    struct Case {
        Json stored, incoming, want;
    };
    // Incoming keys are laid over the stored ones only when both sides are objects: with b 3 and c
    // 4 over a 1 and b 2, a stays, b becomes 3 and c is added. When either side is null or a list,
    // the stored metadata is left as it was.
    for (const auto& c : std::initializer_list<Case>{
             {{{"a", 1}, {"b", 2}}, {{"b", 3}, {"c", 4}}, {{"a", 1}, {"b", 3}, {"c", 4}}},
             {nullptr, {{"b", 3}}, nullptr},
             {{{"a", 1}}, nullptr, {{"a", 1}}},
             {Json::array({1}), {{"b", 3}}, Json::array({1})},
         }) {
        // "far" matches nothing; "close" (cos 0.96) and "same" (cos 1) both match, and the
        // first of them in list order wins.
        auto close = entry("close", {0.96f, std::sqrt(1 - 0.96f * 0.96f)}, c.stored);
        // The second component of "close", sqrt(1 - 0.96²) = 0.28, gives it length 1, so its
        // cosine with {1, 0} is just its first value, 0.96. "same" would be the better match but
        // stands later in the list.
        write_file({entry("far", {0, 1}), close, entry("same", {1, 0})});
        auto memory = open();
        embedder_->set("again", {1, 0});
        std::uint64_t before = now_seconds();
        auto id = memory->store("again", c.incoming);
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, "close");

        auto entries = on_disk();
        ASSERT_EQ(ids(entries), (std::vector<std::string>{"far", "close", "same"}));
        EXPECT_EQ(entries[1].metadata, c.want) << c.stored << " + " << c.incoming;
        EXPECT_EQ(entries[1].content, "fact close");
        // A merge keeps the old text, vector and creation time and takes over only metadata and
        // the time of the change. The new wording "again" is dropped.
        EXPECT_EQ(entries[1].embedding, close.embedding);
        EXPECT_EQ(entries[1].created_at, 100u);
        EXPECT_GE(entries[1].last_updated, before);
    }
}

TEST_F(LocalMemoryTest, DissimilarOrZeroVectorsAppend) {
    struct Case {
        std::vector<float> stored, incoming;
    };
    // A cosine of 0.94 is not enough to merge, and 0.96 in the test before is, so the limit lies
    // between them. Zero and empty vectors score 0 against everything, so even two equal ones are
    // kept as separate facts.
    for (const auto& c : std::initializer_list<Case>{
             {{1, 0}, {0.94f, std::sqrt(1 - 0.94f * 0.94f)}},
             {{0, 0}, {0, 0}},
             {{}, {}},
             {{1, 0}, {}},
         }) {
        write_file({entry("old", c.stored)});
        auto memory = open();
        embedder_->set("new fact", c.incoming);
        auto id = memory->store("new fact", Json::object());
        ASSERT_TRUE(id);
        EXPECT_NE(*id, "old");
        auto entries = on_disk();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[1].content, "new fact");
    }
}

TEST_F(LocalMemoryTest, EmbeddingFailureChangesNothing) {
    write_file({entry("a", {1, 0})});
    auto before = read(file_);
    auto memory = open();
    embedder_->fail_with(models::LlmError::network("connection refused"));
    auto id = memory->store("x", Json::object());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "Network Error: connection refused");
    auto recalled = memory->recall("x", 3);
    ASSERT_FALSE(recalled);
    EXPECT_EQ(recalled.error().message(), "Network Error: connection refused");
    // The file is compared as text, so even a rewrite with the same entries in another layout
    // would fail here.
    EXPECT_EQ(read(file_), before);
}

TEST_F(LocalMemoryTest, RecallRanksAndScores) {
    write_file({
        entry("zero", {0, 1}),
        entry("opposite", {-1, 0}),
        entry("point_two", {0.2f, std::sqrt(1 - 0.2f * 0.2f)}),
        entry("same", {1, 0, 42}),
        entry("empty", {}),
    });
    auto memory = open();
    embedder_->set("query", {1, 0});

    auto all = memory->recall("query", 10);
    ASSERT_TRUE(all);
    EXPECT_EQ(ids(*all), (std::vector<std::string>{"same", "point_two", "zero", "empty", "opposite"}));
    std::vector<float> scores;
    for (const auto& e : *all) scores.push_back(*e.relevance_score);
    // Relevance is the cosine moved from -1..1 to 0..1 by (cos + 1) / 2: 0.2 gives 0.6, 0 gives
    // 0.5 and -1 gives 0. "zero" and "empty" both get 0.5 and keep their list order.
    std::vector<float> want = {1.0f, 0.6f, 0.5f, 0.5f, 0.0f};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(scores[i], want[i]) << (*all)[i].id;
    // Only the first two values of "same" took part in the score, but the copy returned still has
    // the whole vector.
    EXPECT_EQ((*all)[0].embedding, (std::vector<float>{1, 0, 42}));

    auto two = memory->recall("query", 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(ids(*two), (std::vector<std::string>{"same", "point_two"}));

    // A limit of 0 still asks the embedder, so a service that is down is reported for this limit
    // too instead of passing as an empty answer.
    int calls = embedder_->embed_calls();
    auto none = memory->recall("query", 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(embedder_->embed_calls(), calls + 1);

    // Copies carry the score; the stored entries do not.
    auto stored = memory->list();
    for (const auto& e : *stored) EXPECT_FALSE(e.relevance_score) << e.id;
}

TEST_F(LocalMemoryTest, RecallWithEqualScoresKeepsListOrder) {
    // No entry has a direction to compare, so all four have cosine 0. With three places for four
    // equal scores, the selection itself has to respect list order, not just a sort after it.
    write_file({entry("a", {}), entry("b", {0, 0}), entry("c", {}), entry("d", {})});
    auto memory = open();
    embedder_->set("query", {1, 0});
    auto got = memory->recall("query", 3);
    ASSERT_TRUE(got);
    EXPECT_EQ(ids(*got), (std::vector<std::string>{"a", "b", "c"}));
    for (const auto& e : *got) EXPECT_EQ(e.relevance_score, 0.5f);
}

TEST_F(LocalMemoryTest, NotANumberRanksLowest) {
    // The query's NaN meets only entries at least two long: "nan" scores NaN.
    write_file({entry("nan", {1, 1}), entry("low", {-1}), entry("high", {1}), entry("mid", {0})});
    auto memory = open();
    // The entries one value long are compared on the 1 alone and get cosines 1, -1 and 0. "nan" is
    // two long, so the NaN enters its sum.
    embedder_->set("query", {1, kNaN});
    auto got = memory->recall("query", 4);
    ASSERT_TRUE(got);
    EXPECT_EQ(ids(*got), (std::vector<std::string>{"high", "mid", "low", "nan"}));
    // "low" has relevance 0 as well, from (-1 + 1) / 2, and stands after "nan" in the list. That
    // "nan" still comes last shows that its rank is not taken from the clamped relevance.
    EXPECT_EQ(got->back().relevance_score, 0.0f);

    // With one place only, "nan" comes first in the list and must give way. Every < or > with a
    // NaN is false, so a selection by plain comparison could keep it there.
    auto best = memory->recall("query", 1);
    ASSERT_TRUE(best);
    EXPECT_EQ(ids(*best), (std::vector<std::string>{"high"}));
}

// A fixed set of vectors that recall and merge must score exactly as before: lengths equal to,
// shorter than and longer than the query, exact and near ties, scaled copies, and norms that
// underflow or overflow. Ranking follows the bits of each score, so one changed rounding
// anywhere moves an entry or changes a score below.
class FixedVectorsTest : public LocalMemoryTest {
protected:
    // Not a multiple of 2, 4, 8 or 16, so scoring that works in blocks of such a size also has a
    // remainder to deal with.
    static constexpr std::size_t kDims = 97;

    // A linear congruential generator written out here, because the recorded scores need the same
    // numbers on every platform and the standard distributions do not promise that. The state
    // wraps modulo 2^64, which is defined for unsigned integers.
    struct Lcg {
        std::uint64_t state;
        float next() {
            state = state * 6364136223846793005u + 1442695040888963407u;
            // The shift leaves 53 bits, as many as a double holds exactly. Scaled by 2^-53 they
            // lie in 0..1, then in -1..1: a shifted state of 2^52 gives 0.5 and so 0.
            return static_cast<float>(static_cast<double>(state >> 11) * 0x1p-53 * 2 - 1);
        }
    };

    // All vectors draw from one generator in turn. Adding, removing or reordering a draw changes
    // every vector after it, and with them the scores and merges recorded in the tests below.
    void SetUp() override {
        LocalMemoryTest::SetUp();
        Lcg lcg{2024};
        for (std::size_t k = 0; k < kDims; ++k) query_.push_back(lcg.next());
        // Takes the query's values, with 0 past its end, and adds noise of up to spread to each. A
        // larger spread means a lower cosine, and one number is drawn for each value.
        auto near_query = [&](float spread, std::size_t size) {
            std::vector<float> v(size);
            for (std::size_t k = 0; k < size; ++k) v[k] = (k < kDims ? query_[k] : 0.0f) + spread * lcg.next();
            return v;
        };
        auto scaled = [](std::vector<float> v, float by) {
            for (float& x : v) x *= by;
            return v;
        };
        auto add = [&](std::string id, std::vector<float> v) {
            // Judged by the entry's position before it is added, so the first entry is even and
            // they alternate from there. The filtered recall relies on this mix.
            Json metadata = {{"even", entries_.size() % 2 == 0}};
            entries_.push_back(entry(std::move(id), std::move(v), std::move(metadata)));
        };
        // Spreads run from 0.05 for near0 to 0.6 for near11. These twelve must be added first,
        // since entries_[3] and entries_[5] below mean near3 and near5.
        for (int i = 0; i < 12; ++i) {
            add("near" + std::to_string(i), near_query(0.05f * static_cast<float>(i + 1), kDims));
        }
        auto twin = near_query(0.3f, kDims);
        add("twin_a", twin);
        add("twin_b", twin);
        // Doubling changes only the exponent of each float, so no rounding differs and the score
        // comes out with the same bits as near3's.
        add("scaled3", scaled(entries_[3].embedding, 2.0f));
        // Moves the last value a little up and then, by twice the step, to a little below where it
        // started. The recorded scores of near5 and both copies are equal, so their order rests on
        // list position.
        auto nudged = entries_[5].embedding;
        nudged.back() += 1e-7f;
        add("nudged_up", nudged);
        nudged.back() -= 2e-7f;
        add("nudged_down", nudged);
        // These lengths lie below and above the query's 97, from one value short to more than
        // twice as long.
        add("short50", near_query(0.2f, 50));
        add("short96", near_query(0.2f, 96));
        add("long120", near_query(0.2f, 120));
        add("long200", near_query(0.4f, 200));
        add("empty", {});
        add("zero", std::vector<float>(kDims, 0.0f));
        add("opposite", scaled(near_query(0.5f, kDims), -1.0f));
        // Noise of a million drowns the query's values, so these point in nearly unrelated
        // directions and score around one half.
        for (int i = 0; i < 4; ++i) add("random" + std::to_string(i), near_query(1e6f, kDims));
        // Its squares are near 1e-40, below the range where a float has full precision, yet the
        // recorded relevance is 1.
        add("tiny", scaled(query_, 1e-20f));
        // Squares near 1e38, summed over 97 values, pass the largest float of about 3.4e38. The
        // recorded relevance is 0.5, the same as for a cosine of 0.
        add("huge", scaled(near_query(0.1f, kDims), 1e19f));
        // The smallest spread but the last place in the list, so it takes second rank by score
        // alone.
        add("last_near", near_query(0.02f, kDims));
        write_file(entries_);
        embedder_->set("query", query_);
    }

    std::vector<float> query_;
    std::vector<MemoryEntry> entries_;
};

// Recorded from the plain loop (one entry and its three sums at a time), which any faster
// scoring must match bit for bit.
TEST_F(FixedVectorsTest, RecallRanksAndScoresAsRecorded) {
    struct Ranked {
        const char* id;
        float relevance;
    };
    // Hexadecimal floats name the exact bits, which a shortened decimal number would not. Entries
    // with equal scores stand in the order SetUp adds them, as empty, zero and huge do at 0x1p-1,
    // which is 0.5.
    const std::vector<Ranked> want = {
        {"tiny", 0x1p+0f},
        {"last_near", 0x1.fff534p-1f},
        {"near0", 0x1.ffb5d8p-1f},
        {"near1", 0x1.feab4ep-1f},
        {"near2", 0x1.fd68bep-1f},
        {"long120", 0x1.fc2112p-1f},
        {"short96", 0x1.fbf888p-1f},
        {"short50", 0x1.fbbcc8p-1f},
        {"near3", 0x1.fb6bc6p-1f},
        {"scaled3", 0x1.fb6bc6p-1f},
        {"near4", 0x1.f929bp-1f},
        {"twin_a", 0x1.f6614ep-1f},
        {"twin_b", 0x1.f6614ep-1f},
        {"near5", 0x1.f61204p-1f},
        {"nudged_up", 0x1.f61204p-1f},
        {"nudged_down", 0x1.f61204p-1f},
        {"near6", 0x1.f1e4a8p-1f},
        {"near7", 0x1.f17cf4p-1f},
        {"near8", 0x1.ef594cp-1f},
        {"long200", 0x1.ef2838p-1f},
        {"near9", 0x1.e5491p-1f},
        {"near10", 0x1.dd565cp-1f},
        {"near11", 0x1.d5ac3cp-1f},
        {"random2", 0x1.35511ep-1f},
        {"random3", 0x1.07f72p-1f},
        {"random1", 0x1.02d15ap-1f},
        {"random0", 0x1.01b18p-1f},
        {"empty", 0x1p-1f},
        {"zero", 0x1p-1f},
        {"huge", 0x1p-1f},
        {"opposite", 0x1.87febp-5f},
    };
    // Catches an entry that was added to the set without a recorded score.
    ASSERT_EQ(want.size(), entries_.size());
    // A failed ASSERT leaves only this lambda, so the remaining limits are still checked; the text
    // in what tells them apart.
    auto check = [&](const Result<std::vector<MemoryEntry>>& got, const std::vector<Ranked>& expected,
                     const std::string& what) {
        ASSERT_TRUE(got) << what;
        ASSERT_EQ(got->size(), expected.size()) << what;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const MemoryEntry& e = (*got)[k];
            EXPECT_EQ(e.id, expected[k].id) << what << " rank " << k;
            ASSERT_TRUE(e.relevance_score) << what << " " << e.id;
            // Compared as bits, since == on floats would take 0 and -0 as equal.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(*e.relevance_score),
                      std::bit_cast<std::uint32_t>(expected[k].relevance))
                << what << " " << e.id << ": " << std::hexfloat << *e.relevance_score;
        }
    };

    auto memory = open();
    // Covers a limit above the number of entries, which returns them all, one equal to it, and
    // smaller ones down to a single place.
    for (std::size_t limit : {want.size() + 5, want.size(), std::size_t{12}, std::size_t{5}, std::size_t{1}}) {
        // 12 cuts between two equal scores: the earlier entry makes it in.
        std::vector<Ranked> top(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(std::min(limit, want.size())));
        check(memory->recall("query", limit), top, "limit " + std::to_string(limit));
    }

    // A filter takes the same order, without the entries it leaves out.
    std::set<std::string> even;
    for (const auto& e : entries_) {
        if (e.metadata.at("even") == true) even.insert(e.id);
    }
    // Built by leaving the odd entries out of the full ranking, so scores and relative order have
    // to stay the same under a filter.
    std::vector<Ranked> want_even;
    for (const auto& r : want) {
        if (even.contains(r.id)) want_even.push_back(r);
    }
    check(memory->recall_filtered("query", 100, {{"even", true}}), want_even, "even");
}

// A new fact merges into the first entry (in list order) nearly the same as it; recorded as
// the ranking above.
TEST_F(FixedVectorsTest, StoresMergeAsRecorded) {
    struct Case {
        const char* copy_of;  // the incoming vector is that entry's
        const char* merged;   // nullptr: stored as a new entry
    };
    // The first match wins, not the best: twin_b has an exact copy in twin_a, but near0 comes
    // earlier and is close enough. near7 is not close enough to the entries before it and finds
    // itself. huge overflows, scores 0 even against its own copy, and is therefore added.
    for (const auto& c : std::initializer_list<Case>{
             {"near0", "near0"},
             {"near7", "near7"},
             {"near11", "near11"},
             {"twin_b", "near0"},
             {"scaled3", "near0"},
             {"nudged_down", "near0"},
             {"short50", "near0"},
             {"long120", "near0"},
             {"long200", "long200"},
             {"tiny", "near0"},
             {"last_near", "near0"},
             {"random2", "random2"},
             {"huge", nullptr},
         }) {
        // Each store changes the file by a merge or a new entry, so every case starts from the
        // full set again.
        write_file(entries_);
        auto source =
            std::find_if(entries_.begin(), entries_.end(), [&](const MemoryEntry& e) { return e.id == c.copy_of; });
        ASSERT_NE(source, entries_.end());
        embedder_->set("again", source->embedding);
        auto id = open()->store("again", Json::object());
        ASSERT_TRUE(id) << c.copy_of;
        if (c.merged) {
            EXPECT_EQ(*id, c.merged) << c.copy_of;
            EXPECT_EQ(on_disk().size(), entries_.size()) << c.copy_of;
        } else {
            EXPECT_EQ(on_disk().size(), entries_.size() + 1) << c.copy_of;
        }
    }
}

// Whatever the lengths, a recall scores each entry as cosine_similarity does, mapped into 0..1,
// and ranks by that score, equal scores in list order.
TEST_F(LocalMemoryTest, RecallScoresAsCosineSimilarityAtAnyLength) {
    std::uint64_t state = 99;
    auto next = [&] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<float>(static_cast<double>(state >> 11) * 0x1p-53 * 2 - 1);
    };
    std::vector<float> query(13);
    for (float& x : query) x = next();
    std::vector<MemoryEntry> entries;
    // The first 16 entries are as long as the query, the next eight are shorter, and the rest get
    // a drawn length between 0 and about 20, so equal, shorter, longer and empty vectors all
    // occur.
    for (int i = 0; i < 45; ++i) {
        // Runs of equal lengths and runs of mixed ones.
        std::size_t size = i < 16 ? 13 : i < 24 ? 7 : static_cast<std::size_t>((next() + 1) * 10);
        std::vector<float> v(size);
        for (float& x : v) x = next();
        // Happens for entries 10, 21, 32 and 43. Equal scores next to each other show whether the
        // ranking keeps list order.
        if (i % 11 == 10) v = entries.back().embedding;  // an exact tie with the one before
        entries.push_back(entry("e" + std::to_string(i), v));
    }
    write_file(entries);
    embedder_->set("query", query);

    std::vector<std::pair<float, std::string>> want;
    // The expected ranking comes from cosine_similarity, one entry at a time, and the stable sort
    // leaves equal scores in list order.
    for (const auto& e : entries) want.emplace_back(cosine_similarity(query, e.embedding), e.id);
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    auto got = open()->recall("query", 100);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ((*got)[k].id, want[k].second) << "rank " << k;
        // The same formula with the clamp in float, because the next check compares bits and
        // another order of operations could round differently.
        float relevance = std::min(std::max((want[k].first + 1.0f) * 0.5f, 0.0f), 1.0f);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*(*got)[k].relevance_score), std::bit_cast<std::uint32_t>(relevance))
            << (*got)[k].id;
    }
}

TEST_F(LocalMemoryTest, RecallFilteredMatchesKindAndValue) {
    write_file({
        entry("int", {1, 0}, {{"n", 1}, {"tag", "x"}}),
        entry("float", {1, 0}, {{"n", 1.0}}),
        entry("null", {1, 0}, nullptr),
        entry("list", {1, 0}, Json::array({1})),
        entry("nested", {1, 0}, {{"n", 1}, {"o", {{"k", Json::array({1, "a"})}}}}),
    });
    auto memory = open();
    embedder_->set("q", {1, 0});
    struct Case {
        Json filter;
        std::vector<std::string> want;
    };
    // An object filter needs object metadata, so even the empty one leaves out "null" and "list",
    // while a filter that is no object lets everything through. Numbers must agree in kind: 1 does
    // not match 1.0, also inside nested arrays, although the JSON library's own == calls them
    // equal. A key asked to be null does not match an entry that lacks the key.
    for (const auto& c : std::initializer_list<Case>{
             {Json::object(), {"int", "float", "nested"}},
             {"not an object", {"int", "float", "null", "list", "nested"}},
             {nullptr, {"int", "float", "null", "list", "nested"}},
             {{{"n", 1}}, {"int", "nested"}},
             {{{"n", 1.0}}, {"float"}},
             {{{"n", 1}, {"tag", "x"}}, {"int"}},
             {{{"o", {{"k", Json::array({1, "a"})}}}}, {"nested"}},
             {{{"o", {{"k", Json::array({1.0, "a"})}}}}, {}},
             {{{"missing", nullptr}}, {}},
         }) {
        auto got = memory->recall_filtered("q", 10, c.filter);
        ASSERT_TRUE(got);
        EXPECT_EQ(ids(*got), c.want) << c.filter;
    }
}

TEST_F(LocalMemoryTest, ListByKeyMatchesStringsOnly) {
    write_file({
        entry("text", {1}, {{"k", "5"}}),
        entry("number", {1}, {{"k", 5}}),
        entry("other", {1}, {{"j", "5"}}),
        entry("null", {1}, nullptr),
        entry("text2", {1}, {{"k", "5"}, {"z", 0}}),
    });
    auto memory = open();
    // The number 5 is not turned into text for the comparison, and entries without the key, or
    // with null metadata, are passed over without an error.
    auto got = memory->list("k", "5");
    ASSERT_TRUE(got);
    EXPECT_EQ(ids(*got), (std::vector<std::string>{"text", "text2"}));
    EXPECT_EQ(ids(*memory->list()), (std::vector<std::string>{"text", "number", "other", "null", "text2"}));
    // Listing works without the embedder, so it still answers when the embedding service does not.
    EXPECT_EQ(embedder_->embed_calls(), 0);
}

TEST_F(LocalMemoryTest, TouchRemoveAndClear) {
    write_file({entry("a", {1}), entry("dup", {2}), entry("b", {3}), entry("dup", {4})});
    auto memory = open();
    std::uint64_t before = now_seconds();

    ASSERT_TRUE(memory->touch("dup"));
    auto entries = on_disk();
    EXPECT_GE(entries[1].last_updated, before);
    EXPECT_EQ(entries[3].last_updated, 100u);  // only the first of two equal ids

    // An unknown id changes nothing but rewrites the file (here from compact to pretty).
    auto kept = on_disk();
    // Compact text holds the same entries but differs from the pretty form, so the comparison
    // after touch proves that the file was written again.
    ASSERT_TRUE(fs::write_file_atomic(file_, serialize_memory_entries(kept)));
    ASSERT_TRUE(memory->touch("nobody"));
    EXPECT_EQ(read(file_), serialize_memory_entries_pretty(kept));

    ASSERT_TRUE(memory->remove("dup"));
    // Unlike touch, which stops at the first, remove takes out every entry with the id: both "dup"
    // entries are gone after one call.
    EXPECT_EQ(ids(on_disk()), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(memory->remove("nobody"));
    EXPECT_EQ(ids(on_disk()), (std::vector<std::string>{"a", "b"}));

    ASSERT_TRUE(memory->clear());
    // Clearing leaves a file with an empty array rather than deleting it.
    EXPECT_EQ(read(file_), "[]");
    EXPECT_TRUE(memory->list()->empty());
}

TEST_F(LocalMemoryTest, AllEntriesNewestFirstWithoutVectors) {
    write_file(
        {entry("old", {1}, {}, 10), entry("new", {2}, {}, 30), entry("mid", {3}, {}, 20), entry("new2", {4}, {}, 30)});
    auto memory = open();
    auto got = memory->all_entries();
    ASSERT_TRUE(got);
    // Sorted by last_updated, here 30, 30, 20 and 10, with equal times in list order, so "new"
    // precedes "new2".
    EXPECT_EQ(ids(*got), (std::vector<std::string>{"new", "new2", "mid", "old"}));
    for (const auto& e : *got) EXPECT_TRUE(e.embedding.empty()) << e.id;
    // Sorting and dropping the vectors happen on a copy; the held list keeps its order.
    EXPECT_EQ(ids(*memory->list()), (std::vector<std::string>{"old", "new", "mid", "new2"}));
}

// A change whose save fails (a missing folder, a full disk, a failing device) is answered
// with the failure and undone: the list stays as it was, and no later save writes it.
TEST_F(LocalMemoryTest, AChangeWhoseSaveFailedIsUndone) {
    struct Case {
        const char* what;
        std::function<bool(LocalMemory&)> change;  // true when it failed
    };
    const std::initializer_list<Case> cases{
        {"store", [](LocalMemory& m) { return !m.store("mine", Json::object()); }},
        {"merge",
         [](LocalMemory& m) {
             return !m.store("like kept", Json{{"by", "me"}});
         }},
        {"remove", [](LocalMemory& m) { return !m.remove("removed"); }},
        {"touch", [](LocalMemory& m) { return !m.touch("kept"); }},
        {"clear", [](LocalMemory& m) { return !m.clear(); }},
    };
    // The vectors decide which path a store takes. "mine" has cosine 0.71 with "kept" and is
    // appended, "like kept" equals it and merges. "later" has zeros in the three values it shares
    // with the others, so it scores 0 and is appended whatever is held.
    embedder_->set("mine", {1, 1, 0});
    embedder_->set("like kept", {1, 0, 0});
    embedder_->set("later", {0, 0, 0, 1});
    // error is the errno the call fails with, and times says how many calls fail in a row from the
    // first one on.
    struct Fault {
        const char* what;
        testing::Call call;
        int error;
        int times;
    };
    const std::initializer_list<Fault> faults{
        {"no data folder", testing::Call::Open, ENOENT, testing::kEvery},
        {"a failing lock", testing::Call::Lock, ENOLCK, 1},
        {"no room on disk", testing::Call::Write, ENOSPC, 1},
        {"a failing sync", testing::Call::Fsync, EIO, 1},
        {"a failing rename", testing::Call::Rename, EIO, 1},
    };
    // Every change meets every fault, each time with a new folder and file, so nothing left by one
    // pair can hide a failure in the next.
    for (const auto& fault : faults) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + fault.what);
            stdfs::remove_all(file_.parent_path());
            stdfs::create_directories(file_.parent_path());
            write_file({entry("kept", {1, 0, 0}), entry("removed", {0, 1, 0})});
            auto memory = open();
            // A copy of the list, not the pointer, so the comparison afterwards is with the
            // entries as they were.
            const auto before = *memory->list();
            {
                testing::TestEnv env;
                env.fail(fault.call, fault.error, 1, fault.times);
                EXPECT_TRUE(c.change(*memory));
                // Proves that the change got as far as the call made to fail. Without this the
                // test could pass on an error from somewhere else.
                EXPECT_GE(env.calls(fault.call), 1);
            }
            // The faults have ended with the block above, so the store that follows uses working
            // calls. If the failed change were still held, that store would save it along with
            // "later".
            EXPECT_EQ(*memory->list(), before);
            ASSERT_TRUE(memory->store("later", Json::object()));
            EXPECT_EQ(contents(on_disk()), (std::vector<std::string>{"fact kept", "fact removed", "later"}));
            // Whole entries are compared, so a new time from the undone touch or the "by" key from
            // the undone merge would show up here.
            EXPECT_EQ(on_disk().at(0), before.at(0));
        }
    }
}

TEST_F(LocalMemoryTest, ABadFileFromAnotherWriterLosesNoHeldFact) {
    struct Case {
        const char* then;  // what another writer puts over the bad file before our change
        std::vector<std::string> want;
    };
    // When the garbage is still there it is moved aside and the held list is saved. When another
    // writer has put a good file over it, the result joins both: its entry first, then the held
    // "fact a", then the new one. "fact a" is missing from that file but is not taken as removed.
    for (const auto& c : std::initializer_list<Case>{
             {nullptr, {"fact a", "mine"}},
             {"theirs", {"fact theirs", "fact a", "mine"}},
         }) {
        stdfs::remove_all(file_.parent_path());
        stdfs::create_directories(file_.parent_path());
        write_file({entry("a", {1, 0})});
        auto memory = open();
        ASSERT_TRUE(fs::write_file_atomic(file_, "garbage"));
        // The bad file does not replace what was read before; the list still answers from memory.
        EXPECT_EQ(ids(*memory->list()), (std::vector<std::string>{"a"}));
        if (c.then) write_file({entry(c.then, {})});

        embedder_->set("mine", {0, 1});
        ASSERT_TRUE(memory->store("mine", Json::object()));
        EXPECT_EQ(contents(on_disk()), c.want);
        auto files = data_files();
        if (!c.then) {
            ASSERT_EQ(files.size(), 2u);
            // The unreadable text is kept in the copy, byte for byte, for whoever wants to recover
            // it.
            EXPECT_EQ(read(file_.parent_path() / files[1]), "garbage");
        }
    }
}

// A read that fails for now (no descriptor left, as under a burst of clients) is no damage:
// the file stays in place, nothing held or saved by another process is lost, a change is
// refused with the reason, and the next use reads the file again.
TEST_F(LocalMemoryTest, AReadThatFailsForNowLosesNothing) {
    // Checks for the reason too, because any other failure would make the test pass without the
    // fault having been met.
    auto refused = [](const Status& s) {
        return !s && s.error().message().find("Too many open files") != std::string::npos;
    };
    struct Case {
        const char* where;
        int spare;          // opens that still work: one lets a change take the file's lock, then read
        bool opened_first;  // the memory was read before another process saved
        std::function<void(std::shared_ptr<LocalMemory>&)> meanwhile;
    };
    // With no open left, listing still gives the last list read while readable() tells that it may
    // be out of date. With one left, the change gets its lock and fails at the read. In the third
    // case the memory is first opened during the fault, which is why the pointer is passed by
    // reference.
    const std::initializer_list<Case> cases{
        {"a listing", 0, true,
         [&](std::shared_ptr<LocalMemory>& m) {
             EXPECT_EQ(ids(*m->list()), (std::vector<std::string>{"a"}));
             EXPECT_TRUE(refused(m->readable())) << m->readable().error().message();
         }},
        {"the re-read of a change", 1, true,
         [&](std::shared_ptr<LocalMemory>& m) {
             auto stored = m->store("mine", Json::object());
             ASSERT_FALSE(stored);
             EXPECT_TRUE(
                 stored.error().message().starts_with("Cannot read " + file_.string() + ": Too many open files"))
                 << stored.error().message();
         }},
        {"the first read", 0, false,
         [&](std::shared_ptr<LocalMemory>& m) {
             m = open();
             EXPECT_TRUE(m->list()->empty());
             EXPECT_TRUE(refused(m->readable()));
         }},
    };
    embedder_->set("mine", {0, 0, 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        stdfs::remove_all(file_.parent_path());
        stdfs::create_directories(file_.parent_path());
        std::shared_ptr<LocalMemory> memory;
        if (c.opened_first) {
            write_file({entry("a", {1, 0, 0})});
            memory = open();
            ASSERT_EQ(memory->list()->size(), 1u);
        }
        // Saved after the memory was read, so the held list lacks "theirs". Saving that list
        // without a new read would lose it.
        write_file({entry("a", {1, 0, 0}), entry("theirs", {0, 1, 0})});
        {
            testing::TestEnv env;
            // The third argument is the number of the first call to fail: with one spare open,
            // failing starts at the second and does not stop until the block ends.
            env.fail(testing::Call::Open, EMFILE, c.spare + 1, testing::kEvery);
            c.meanwhile(memory);
        }
        EXPECT_TRUE(memory->readable());
        EXPECT_EQ(ids(*memory->list()), (std::vector<std::string>{"a", "theirs"}));
        ASSERT_TRUE(memory->store("mine", Json::object()));
        EXPECT_EQ(contents(on_disk()), (std::vector<std::string>{"fact a", "fact theirs", "mine"}));
        // No second file means that the failed read was not taken for damage and nothing was moved
        // aside.
        EXPECT_EQ(data_files(), std::vector<stdfs::path>{"memory_Alpha.json"});
    }
}

TEST_F(LocalMemoryTest, AFolderInTheFilesPlaceIsMovedAsideToo) {
    // A folder of that name cannot be read as a file, and a rename of a file over it would fail,
    // so it has to be moved out of the way before the save.
    stdfs::create_directory(file_);
    auto memory = open();
    EXPECT_TRUE(memory->list()->empty());
    embedder_->set("fact", {1});
    ASSERT_TRUE(memory->store("fact", Json::object()));
    EXPECT_EQ(on_disk().size(), 1u);
    auto files = data_files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(stdfs::is_directory(file_.parent_path() / files[1])) << files[1];
}

TEST_F(LocalMemoryTest, SaveReadsInWhatAnotherProcessSavedFirst) {
    auto memory = open();
    // Written after the memory was opened. A save of the list held since then would put an empty
    // array over this entry.
    write_file({entry("theirs", {1})});
    ASSERT_TRUE(memory->save());
    EXPECT_EQ(ids(on_disk()), (std::vector<std::string>{"theirs"}));
}

TEST_F(LocalMemoryTest, UnreadableFileOpensEmptyAndIsMovedAsideBeforeTheFirstSave) {
    // Besides text that is no JSON there is valid JSON of the wrong shape: an object, null, and an
    // entry with nothing but an id.
    for (std::string bad : {"not json", "{}", "null", "", "\xEF\xBB\xBF[]", "[\"\xFF\"]", "[{\"id\":\"x\"}]"}) {
        stdfs::remove_all(file_.parent_path());
        stdfs::create_directories(file_.parent_path());
        ASSERT_TRUE(fs::write_file_atomic(file_, bad));
        auto memory = open();
        EXPECT_TRUE(memory->list()->empty()) << bad;
        EXPECT_EQ(read(file_), bad) << "opening alone leaves the file alone";
        auto usable = memory->readable();
        // The list looks empty, just as for a missing file, so readable() is how a caller tells
        // the two apart.
        ASSERT_FALSE(usable) << bad;
        EXPECT_TRUE(usable.error().message().starts_with(file_.string() + " is not ")) << usable.error().message();

        // Captured only from here on, so the message checked below comes from the store that moves
        // the file and not from opening it.
        testing::LogCapture logs;
        embedder_->set("fact", {1});
        std::uint64_t before = now_seconds();
        ASSERT_TRUE(memory->store("fact", Json::object()));
        std::uint64_t after = now_seconds();

        auto files = data_files();
        ASSERT_EQ(files.size(), 2u) << bad;
        EXPECT_EQ(files[0], "memory_Alpha.json");
        std::string aside = files[1].string();
        ASSERT_TRUE(aside.starts_with("memory_Alpha.json.corrupt-")) << aside;
        // The first hyphen in the name is the one after "corrupt", and what follows it is the time
        // in seconds at which the file was moved.
        auto secs = std::stoull(aside.substr(aside.find('-') + 1));
        EXPECT_GE(secs, before);
        EXPECT_LE(secs, after);
        EXPECT_EQ(read(file_.parent_path() / aside), bad);
        EXPECT_EQ(on_disk().size(), 1u);
        EXPECT_TRUE(logs.contains(spdlog::level::err, aside)) << logs.text();

        // Moved once: the next save just writes.
        EXPECT_TRUE(memory->readable());
        // The file is good since the last save, so clearing it writes without making another copy.
        ASSERT_TRUE(memory->clear());
        EXPECT_EQ(data_files().size(), 2u);
    }
}

TEST_F(LocalMemoryTest, SecondCorruptFileInOneSecondDoesNotReplaceTheFirstCopy) {
    testing::TestEnv env;  // one second for both
    env.hold_clock(std::chrono::system_clock::from_time_t(1700000000));
    for (std::string bad : {"first bad", "second bad"}) {
        ASSERT_TRUE(fs::write_file_atomic(file_, bad));
        // The handle is gone at the end of the statement, so the second round reads its own bad
        // file instead of finding the state of the first.
        ASSERT_TRUE(open()->clear());
    }
    // With the clock held both copies would get the same name. The second takes the suffix -2
    // instead of replacing the first.
    EXPECT_EQ(data_files(), (std::vector<stdfs::path>{"memory_Alpha.json", "memory_Alpha.json.corrupt-1700000000",
                                                      "memory_Alpha.json.corrupt-1700000000-2"}));
    EXPECT_EQ(read(file_.parent_path() / "memory_Alpha.json.corrupt-1700000000"), "first bad");
    EXPECT_EQ(read(file_.parent_path() / "memory_Alpha.json.corrupt-1700000000-2"), "second bad");
}

// Read on the blocking pool (the daemon's start does not wait for it): the first call waits
// for the read, whichever comes first, and every instance of the file shares what it read.
TEST_F(LocalMemoryTest, OpenedInTheBackgroundItsFirstCallWaitsForTheFile) {
    for (int round = 0; round < 20; ++round) {
        write_file({entry("a", {1, 0}), entry("b", {0, 1})});
        auto memory = LocalMemory::open_in_background(file_, embedder_);
        // Rounds alternate between recall and list as the first call. Twenty of them give the
        // background read a chance to finish both before and after that call.
        if (round % 2 == 1) {
            embedder_->set("query", {0, 1});
            auto recalled = memory->recall("query", 1);
            ASSERT_TRUE(recalled);
            EXPECT_EQ(ids(*recalled), (std::vector<std::string>{"b"}));
        }
        EXPECT_EQ(ids(*memory->list()), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(ids(*open()->list()), (std::vector<std::string>{"a", "b"}));
    }
}

TEST_F(LocalMemoryTest, InstancesOfOneFileShareTheirState) {
    embedder_->set("a", {1, 0});
    embedder_->set("b", {0, 1});
    auto one = open();
    // The extra "." makes a different path text for the same file, so sharing must not depend on
    // how the path is spelled.
    auto two = LocalMemory::open(file_.parent_path() / "." / file_.filename(), embedder_);
    ASSERT_TRUE(one->store("a", Json::object()));
    ASSERT_TRUE(two->store("b", Json::object()));
    std::vector<std::string> contents;
    for (const auto& e : on_disk()) contents.push_back(e.content);
    EXPECT_EQ(contents, (std::vector<std::string>{"a", "b"}));
    // The first handle sees what was stored through the second.
    EXPECT_EQ(one->list()->size(), 2u);
}

// Every chat turn opens its agent's memory again while the daemon holds it open: the state
// found again still shows what another process saved in between, and the file the path names
// now, also once a folder on the way leads elsewhere.
TEST_F(LocalMemoryTest, AMemoryOpenedAgainSeesWhatChangedOnDiskMeanwhile) {
    // Keeps the shared state alive throughout, so each open() below finds it again instead of
    // starting with a new read.
    auto held = open();
    write_file({entry("a", {1, 0})});
    EXPECT_EQ(ids(*open()->list()), (std::vector<std::string>{"a"}));

    write_file({entry("a", {1, 0}), entry("theirs", {0, 1})});
    EXPECT_EQ(ids(*open()->list()), (std::vector<std::string>{"a", "theirs"}));

    const auto data = file_.parent_path();
    const auto elsewhere = temp_.path() / "elsewhere";
    stdfs::create_directories(elsewhere);
    ASSERT_TRUE(fs::write_file_atomic(elsewhere / file_.filename(),
                                      serialize_memory_entries_pretty({entry("elsewhere", {0, 1})})));
    // The data folder is renamed and a link to another folder takes its place. The path text stays
    // the same but now names a different file, and both the new handle and the one held from the
    // start must follow it.
    stdfs::rename(data, temp_.path() / "data_before");
    stdfs::create_directory_symlink(elsewhere, data);
    EXPECT_EQ(ids(*open()->list()), (std::vector<std::string>{"elsewhere"}));
    EXPECT_EQ(ids(*held->list()), (std::vector<std::string>{"elsewhere"}));
}

TEST_F(LocalMemoryTest, ConcurrentStoresFromManyInstancesKeepEveryFact) {
    constexpr int kThreads = 8, kEach = 10;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            // Each fact gets its own axis among 80, so any two have cosine 0 and none can merge.
            // The final count is then exactly the number of stores.
            std::vector<float> v(kThreads * kEach, 0.0f);
            v[static_cast<std::size_t>(t * kEach + i)] = 1.0f;
            embedder_->set("fact " + std::to_string(t * kEach + i), v);
        }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Opens a new handle for every store, so shared states are looked up and released
                // while other threads use them.
                EXPECT_TRUE(open()->store("fact " + std::to_string(t * kEach + i), Json::object()));
            }
        });
    }
    // Readers meanwhile see whole lists only.
    std::atomic<bool> done = false;
    std::thread reader([&] {
        auto memory = open();
        while (!done) {
            auto listed = memory->all_entries();
            ASSERT_TRUE(listed);
            // An ASSERT that fails here ends only the reader thread; the stores go on and are
            // still counted.
            for (const auto& e : *listed) ASSERT_TRUE(e.content.starts_with("fact ")) << e.content;
        }
    });
    for (auto& th : threads) th.join();
    // Set only after all writers have finished, so the reader runs for as long as they do.
    done = true;
    reader.join();
    EXPECT_EQ(on_disk().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(LocalMemoryTest, ChangeOnDiskIsReadBeforeTheNextChange) {
    auto memory = open();
    embedder_->set("mine", {0, 1});
    ASSERT_TRUE(memory->store("mine", Json::object()));

    // Another process adds a fact: once by replacing the file, once by writing it in place.
    auto theirs = on_disk();
    theirs.push_back(entry("theirs", {1, 0}));
    write_file(theirs);
    EXPECT_EQ(ids(*memory->list()).back(), "theirs");

    // Its cosine is about -0.89 with "mine" and 0.45 with "theirs", so it is appended to what was
    // just read in.
    embedder_->set("more", {0.5f, -1});
    ASSERT_TRUE(memory->store("more", Json::object()));
    auto entries = on_disk();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].id, "theirs");

    entries.push_back(entry("in_place", {-1, 0}));
    // Here the existing file is emptied and filled again, so the change must be noticed without a
    // new file having taken its place.
    ASSERT_EQ(::truncate(file_.c_str(), 0), 0);
    temp_.write(stdfs::relative(file_, temp_.path()), serialize_memory_entries_pretty(entries));
    // The touched entry was there before; what counts is that the save made by touch keeps the
    // entry just added by the other writer.
    ASSERT_TRUE(memory->touch("theirs"));
    EXPECT_EQ(ids(on_disk()).back(), "in_place");

    stdfs::remove(file_);  // removed by hand: the memory is empty now
    // A missing file is taken at its word and empties the list, unlike an unreadable one, which
    // leaves the held facts in place.
    EXPECT_TRUE(memory->list()->empty());
}

// The daemon and command-line runs store into one memory file at the same time: every store
// of every thread of either process reaches the file.
TEST_F(LocalMemoryTest, StoresFromTwoProcessesKeepEveryFact) {
    constexpr int kProcesses = 2, kThreads = 4, kEach = 100, kFacts = kProcesses * kThreads * kEach;
    // Numbers run without gaps over processes, threads and rounds: the last is (1 * 4 + 3) * 100 +
    // 99 = 799.
    auto fact = [](int p, int t, int i) { return "fact " + std::to_string((p * kThreads + t) * kEach + i); };
    // e_a + 2 e_b + 3 e_c over distinct a, b, c: no two are more alike than cos 13/14, so none
    // merge, and short vectors keep the 800 saves quick.
    constexpr std::size_t kDims = 11;
    int n = 0;
    // Eleven axes give 11 * 10 * 9 = 990 ordered triples, enough for the 800 facts. Every vector
    // has squared length 14, and the closest pair swaps the axes of 2 and 3: 1 + 6 + 6 = 13. So
    // the cosine stays at 0.93, too low to merge.
    for (std::size_t a = 0; a < kDims; ++a) {
        for (std::size_t b = 0; b < kDims; ++b) {
            for (std::size_t c = 0; c < kDims && n < kFacts; ++c) {
                if (a == b || b == c || a == c) continue;
                std::vector<float> v(kDims, 0.0f);
                v[a] = 1.0f;
                v[b] = 2.0f;
                v[c] = 3.0f;
                // With process and thread 0 the third argument is the number itself, so this one
                // loop scripts the facts of both processes. It has to run before the children are
                // made, since they take the embedder as it is then.
                embedder_->set(fact(0, 0, n++), v);
            }
        }
    }
    ASSERT_EQ(n, kFacts);
    testing::ChildProcesses children(kProcesses, [&](int p) {
        // Several threads may clear the flag at once. The result goes back as the return value,
        // because a test failure recorded inside a child would not count in the parent.
        std::atomic<bool> ok = true;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                auto memory = open();
                for (int i = 0; i < kEach; ++i) {
                    if (!memory->store(fact(p, t, i), Json::object())) ok = false;
                }
            });
        }
        for (auto& th : threads) th.join();
        return ok.load();
    });
    ASSERT_TRUE(children.wait()) << "a child failed a store";

    // Counting distinct texts finds a lost fact even when another one was saved twice.
    std::set<std::string> kept;
    for (const auto& e : on_disk()) kept.insert(e.content);
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(kFacts));
    EXPECT_TRUE(kept.contains(fact(0, 0, 0)) && kept.contains(fact(1, kThreads - 1, kEach - 1)));
}

// A change waits for the file's lock (here held as another process's save would hold it)
// without holding the memory's own lock, so recalls still answer meanwhile.
TEST_F(LocalMemoryTest, ARecallAnswersWhileAStoreWaitsForTheFileLock) {
    write_file({entry("kept", {1, 0})});
    auto memory = open();
    embedder_->set("mine", {0, 1});
    embedder_->set("query", {1, 0});

    // Declared outside the block on purpose. The destructor of a future from std::async waits for
    // its task, and inside the block it would run before the lock is released while the store is
    // still waiting for that lock.
    std::future<Result<std::string>> storing;
    std::future<Result<std::vector<MemoryEntry>>> recalling;
    bool store_waited = false, recall_answered = false;
    {
        auto held = fs::FileLock::acquire(file_);
        ASSERT_TRUE(held);
        storing = std::async(std::launch::async, [&] { return memory->store("mine", Json::object()); });
        // The recall starts only when the store is seen waiting for the lock; started sooner, it
        // could answer before the store had begun.
        store_waited = testing::wait_for_lock_waiter(fs::lock_path(file_));
        recalling = std::async(std::launch::async, [&] { return memory->recall("query", 5); });
        // Thirty seconds is only a bound for failure: a recall stuck behind the store fails the
        // test instead of hanging it.
        recall_answered = recalling.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // A zero wait just asks for the state: the store must still be pending, or the recall was
        // not answered during a wait.
        EXPECT_NE(storing.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }  // released: the store goes on, and a recall stuck behind it would too
    ASSERT_TRUE(store_waited) << "the store did not wait for the file lock";
    EXPECT_TRUE(recall_answered) << "the recall waited for the save";
    auto recalled = recalling.get();
    ASSERT_TRUE(recalled);
    // The waiting store has not touched the list yet, so "mine" is not among the results.
    EXPECT_EQ(ids(*recalled), (std::vector<std::string>{"kept"}));
    ASSERT_TRUE(storing.get());
    EXPECT_EQ(contents(on_disk()), (std::vector<std::string>{"fact kept", "mine"}));
}

// Memory files hold what the user told the agent: owner only, also one that was made wider.
TEST_F(LocalMemoryTest, MemoryFilesAreForTheOwnerOnly) {
    auto mode = [&] {
        struct stat st;
        EXPECT_EQ(::stat(file_.c_str(), &st), 0);
        // Keeps the nine permission bits and drops the file type that st_mode also holds.
        return st.st_mode & 0777;
    };
    embedder_->set("fact", {1});
    ASSERT_TRUE(open()->store("fact", Json::object()));
    EXPECT_EQ(mode(), 0600u);

    // Widened by hand to be readable by all. The next save must set the narrow mode again and not
    // carry over that of the file it replaces.
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
    ASSERT_TRUE(open()->clear());
    EXPECT_EQ(mode(), 0600u);
}

TEST_F(LocalMemoryTest, SaveReplacesTheFileWholeNeverInPlace) {
    write_file({entry("a", {1})});
    auto before = read(file_);
    auto snapshot = file_.parent_path() / "snapshot";
    stdfs::create_hard_link(file_, snapshot);  // still names the old file after a replacement

    auto memory = open();
    ASSERT_TRUE(memory->clear());
    EXPECT_EQ(read(file_), "[]");
    // A write in place would go through to the linked name as well and the snapshot would read
    // "[]". The old text shows that a new file took over the path.
    EXPECT_EQ(read(snapshot), before);
    // Also shows that no temporary file of the save is left in the folder.
    EXPECT_EQ(data_files(), (std::vector<stdfs::path>{"memory_Alpha.json", "snapshot"}));
}

// Answers each scripted text with its vector in an array with room for four times as many
// values, as a vector parsed from a service's answer may come.
class RoomyEmbedder final : public models::LlmProvider {
public:
    explicit RoomyEmbedder(std::map<std::string, std::vector<float>> vectors) : vectors_(std::move(vectors)) {}

    models::LlmResult<std::vector<float>> embed(std::string_view text) override {
        // at() throws for a text that was not scripted, so a wrong text ends the test instead of
        // being stored with some default vector.
        const auto& values = vectors_.at(std::string(text));
        std::vector<float> out;
        // Reserving first and then assigning keeps the larger array, whereas a plain copy of the
        // values would normally be just large enough.
        out.reserve(4 * values.size());
        out.assign(values.begin(), values.end());
        return out;
    }
    models::LlmResult<std::string> complete(std::string_view) override { return unscripted(); }
    models::LlmResult<nlohmann::json> complete_json(std::string_view) override { return unscripted(); }
    models::LlmResult<void> complete_stream(std::string_view, Sender<std::string>) override { return unscripted(); }

private:
    // One error value serves three result types, since std::unexpected converts to an expected of
    // any value type with this error.
    static std::unexpected<models::LlmError> unscripted() {
        return std::unexpected(models::LlmError::api("completion not scripted"));
    }

    const std::map<std::string, std::vector<float>> vectors_;
};

// A memory holds every vector at its exact size, whether read from the file (where the reader
// grows each array to room for up to twice its values) or stored from an embedding.
TEST_F(LocalMemoryTest, HeldVectorsTakeNoSpareRoom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's heap is not the C library's, which this test reads";
#endif
    // 1025 is one above a power of two, so an array grown by doubling ends with room for 2048
    // values, almost twice what it needs. That makes 8192 bytes, while the bound allows 4100 +
    // 2048 = 6148 for the whole entry.
    constexpr std::size_t kValues = 1025, kRead = 64, kStored = 16;
    // Per entry: its values at exact size, and room to spare for the rest of the entry; a
    // vector with room for twice its values or more goes beyond.
    constexpr std::size_t kPerEntry = kValues * sizeof(float) + 2048;
    auto one_hot = [](std::size_t at) {
        std::vector<float> v(kValues, 0.0f);
        v[at] = 1.0f;
        return v;
    };
    std::vector<MemoryEntry> file;
    for (std::size_t i = 0; i < kRead; ++i) file.push_back(entry("e" + std::to_string(i), one_hot(i)));
    write_file(file);
    std::map<std::string, std::vector<float>> vectors;
    // Positions go on after those of the file's entries, so no stored vector is like a held one
    // and none merges, which would leave less memory in use than the bound is meant for.
    for (std::size_t i = 0; i < kStored; ++i) vectors["stored " + std::to_string(i)] = one_hot(kRead + i);
    auto embedder = std::make_shared<RoomyEmbedder>(vectors);
    // Adds the bytes in use on the heap to those in separately mapped blocks. glibc serves large
    // requests by mapping, and these would be missing from the first number.
    auto in_use = [] {
        auto info = ::mallinfo2();
        return info.uordblks + info.hblkhd;
    };

    // Measured after the entries, the file and the embedder are made, so their memory is in both
    // readings and cancels out.
    std::size_t before = in_use();
    auto memory = LocalMemory::open(file_, embedder);
    std::size_t opened = in_use();
    EXPECT_LT(opened - before, kRead * kPerEntry);
    for (std::size_t i = 0; i < kStored; ++i) ASSERT_TRUE(memory->store("stored " + std::to_string(i), Json::object()));
    // The embedder returns room for 4 * 1025 values, 16400 bytes, so a memory that kept the array
    // as received would pass the bound many times over.
    EXPECT_LT(in_use() - opened, kStored * kPerEntry);
    EXPECT_EQ(memory->list()->size(), kRead + kStored);
}

TEST_F(LocalMemoryTest, NonFiniteValuesAreStoredAsZero) {
    // JSON has no way to write NaN or infinity, so such values have to be replaced before the
    // entry is saved.
    embedder_->set("odd", {1, kNaN, kInf, -kInf, 2});
    {
        auto memory = open();
        ASSERT_TRUE(memory->store("odd", Json::object()));
        // The held vector is checked before the reload: it has to be cleared of such values too,
        // so that scores do not change once the file is read again.
        EXPECT_EQ(memory->list()->at(0).embedding, (std::vector<float>{1, 0, 0, 0, 2}));
    }
    auto reopened = open();  // no instance left: read from the file
    auto entries = reopened->list();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->at(0).embedding, (std::vector<float>{1, 0, 0, 0, 2}));
}

}  // namespace
}  // namespace tarvenix::memory
