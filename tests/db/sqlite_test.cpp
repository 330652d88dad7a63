/*
 * Runs the connection wrapper against a database file in a temporary home, without the
 * application's tables or stores. It covers the typed column readers, parameter binding,
 * transactions, opening, and the reuse of prepared statements. Row callbacks return plain values,
 * and a column that cannot be read shows up as the failure of the whole query. Each test opens its
 * own connection and creates the tables it needs, so none depends on another.
 */
#include "db/sqlite.h"

#include <functional>
#include <limits>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tarvenix::db {
namespace {

class SqliteTest : public tarvenix::testing::TempHomeTest {};
using Value = std::variant<std::monostate, std::string, int64_t, double>;
// Stands for SQL NULL among the values, distinct from an empty string or a zero.
constexpr std::monostate kNull;

// Reads column 0 of a one-row query with one of the typed readers.
Result<Value> read_one(Connection& db, std::string_view select, std::function<Value(Row&)> read) {
    // The reader hands back a plain Value, so a type or range error arrives through the query's
    // result and is passed on here. The query must yield a row, since at(0) throws on an empty
    // result.
    auto rows = db.query(select, read);
    if (!rows) return fail(rows.error());
    return rows->at(0);
}

TEST_F(SqliteTest, TypedReadsAreStrict) {
    auto db = Connection::open(temp_.path() / "t.db");
    ASSERT_TRUE(db) << db.error().message();
    auto text = [](Row& r) -> Value { return r.text(0); };
    auto opt_text = [](Row& r) -> Value {
        auto v = r.optional_text(0);
        return v ? Value(*v) : Value(kNull);
    };
    // The 32-bit value is widened because the variant holds only 64-bit integers.
    auto i32 = [](Row& r) -> Value { return int64_t{r.int32(0)}; };
    auto opt_i32 = [](Row& r) -> Value {
        auto v = r.optional_int32(0);
        return v ? Value(int64_t{*v}) : Value(kNull);
    };
    // The variant has no unsigned alternative, hence the cast. The one case using this reader
    // expects a failure, so the cast never alters a compared value.
    auto u64 = [](Row& r) -> Value { return static_cast<int64_t>(r.uint64(0)); };
    auto real = [](Row& r) -> Value { return r.real(0); };
    // An empty error means that the read must succeed and equal want. Otherwise want is ignored
    // and the message must match exactly.
    struct Case {
        std::string_view select;
        std::function<Value(Row&)> read;
        Value want;
        std::string error;
    };
    // The 32-bit cases sit on the edges: -2147483648 is the smallest value that fits, and
    // 2147483648 is one above the largest. An integer may be read as a real, so 1 gives 1.0, but
    // text is not converted to a number even when it looks like one. The optional readers accept
    // NULL but are just as strict about any other wrong type.
    for (const auto& c : std::vector<Case>{
             {"SELECT 'héllo' AS v", text, std::string("héllo"), ""},
             {"SELECT 5 AS v", text, {}, "column 0 (v) holds INTEGER where TEXT is expected"},
             {"SELECT NULL AS v", text, {}, "column 0 (v) is NULL where TEXT is expected"},
             {"SELECT x'6869' AS v", text, {}, "column 0 (v) holds BLOB where TEXT is expected"},
             {"SELECT CAST(x'ff' AS TEXT) AS v", text, {}, "column 0 (v) holds text that is not valid UTF-8"},
             {"SELECT NULL AS v", opt_text, kNull, ""},
             {"SELECT 2.5 AS v", opt_text, {}, "column 0 (v) holds REAL where TEXT is expected"},
             {"SELECT -2147483648 AS v", i32, int64_t{-2147483648LL}, ""},
             {"SELECT 2147483648 AS v", i32, {}, "column 0 (v) holds 2147483648, out of range for a 32-bit integer"},
             {"SELECT '1' AS v", i32, {}, "column 0 (v) holds TEXT where INTEGER is expected"},
             {"SELECT NULL AS v", opt_i32, kNull, ""},
             {"SELECT 7 AS v", opt_i32, int64_t{7}, ""},
             {"SELECT -1 AS v", u64, {}, "column 0 (v) holds -1, out of range for an unsigned integer"},
             {"SELECT 1 AS v", real, 1.0, ""},
             {"SELECT 0.25 AS v", real, 0.25, ""},
             {"SELECT 'x' AS v", real, {}, "column 0 (v) holds TEXT where REAL is expected"},
         }) {
        auto got = read_one(*db, c.select, c.read);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.select << ": " << got.error().message();
            EXPECT_EQ(*got, c.want) << c.select;
        } else {
            ASSERT_FALSE(got) << c.select;
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST_F(SqliteTest, ParametersAreBoundByCountAndRange) {
    auto db = Connection::open(temp_.path() / "t.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("CREATE TABLE t (a, b)"));
    // A text that looks like SQL stays a value.
    std::string tricky = "x'); DROP TABLE t; --";
    // An empty optional binds as NULL, so typeof(b) gives "null" and the row reads back as the
    // tricky text followed by "|null".
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (?1, ?2)", tricky, std::optional<int32_t>()));
    auto rows = db->query("SELECT a, typeof(b) FROM t", [](Row& r) { return r.text(0) + "|" + r.text(1); });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, std::vector<std::string>{tricky + "|null"});

    // A missing parameter is an error here, although SQLite itself would treat an unbound one as
    // NULL.
    auto too_few = db->execute("INSERT INTO t VALUES (?1, ?2)", 1);
    ASSERT_FALSE(too_few);
    EXPECT_EQ(too_few.error().message(), "The statement takes 2 parameters, 1 were given");
    auto too_big = db->execute("INSERT INTO t VALUES (?1, ?2)", 1, std::numeric_limits<uint64_t>::max());
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(),
              "Cannot bind parameter 2: 18446744073709551615 is out of range for a signed 64-bit integer");
    auto bad_sql = db->execute("SELECT * FROM missing");
    ASSERT_FALSE(bad_sql);
    EXPECT_EQ(bad_sql.error().message(), "no such table: missing");
    // Only the first insert counts: the calls with too few or out-of-range parameters added no
    // row.
    EXPECT_EQ(*db->query("SELECT COUNT(*) FROM t", [](Row& r) { return r.int64(0); }), std::vector<int64_t>{1});
}

TEST_F(SqliteTest, TransactionRollsBackOnFailure) {
    auto db = Connection::open(temp_.path() / "t.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("CREATE TABLE t (a PRIMARY KEY)"));
    // The first insert succeeds and the second repeats its key. Returning that failed status makes
    // the transaction roll back, so the first row goes too and the count is 0.
    auto failed = db->transaction(TransactionKind::Deferred, [](Connection& c) -> Status {
        if (auto s = c.execute("INSERT INTO t VALUES (1)"); !s) return s;
        return c.execute("INSERT INTO t VALUES (1)");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "UNIQUE constraint failed: t.a");
    // The connection must be out of the failed transaction, or the next one could not begin on it.
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(*db->query("SELECT COUNT(*) FROM t", [](Row& r) { return r.int64(0); }), std::vector<int64_t>{0});

    ASSERT_TRUE(db->transaction(TransactionKind::Immediate,
                                [](Connection& c) { return c.execute("INSERT INTO t VALUES (2)"); }));
    // Only 2 is present, which shows that the second transaction was committed and nothing of the
    // first came back.
    EXPECT_EQ(*db->query("SELECT a FROM t", [](Row& r) { return r.int64(0); }), std::vector<int64_t>{2});
}

TEST_F(SqliteTest, OpenFailsInAMissingFolderAndCreatesNothing) {
    // Opening may create the database file, but not the folder that should contain it.
    auto db = Connection::open(temp_.path() / "missing" / "t.db");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "missing"));
    // A lone 0xff byte is not valid UTF-8, so this path is rejected with a message of its own.
    auto bad = Connection::open(temp_.path() / "\xff.db");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("not valid Unicode"), std::string::npos);
}

TEST_F(SqliteTest, KeptStatementsAreNeverSharedWhileInUse) {
    auto db = Connection::open(temp_.path() / "t.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("CREATE TABLE t (a)"));
    for (int a : {1, 2, 3}) ASSERT_TRUE(db->execute("INSERT INTO t VALUES (?1)", a));
    // The same text read again while the outer read is on its rows, and more other texts
    // than the cache holds, which must not push out the statement in use.
    constexpr std::string_view kAll = "SELECT a FROM t ORDER BY a";
    auto rows = db->query(kAll, [&](Row& r) {
        // The outer query is still stepping through its rows, so the same text needs a second
        // statement here. Reusing the running one would reset it and lose the outer position.
        auto inner = db->query(kAll, [](Row& i) { return i.int64(0); });
        for (int n = 0; n < 100; ++n) {
            (void)db->query_one(fmt::format("SELECT {}", n), [](Row& i) { return i.int64(0); });
        }
        // Each row gives its value times ten plus the inner row count. With three rows stored that
        // is 13, 23 and 33, so a disturbed outer or inner read changes the result.
        return r.int64(0) * 10 + static_cast<int64_t>(inner ? inner->size() : 0);
    });
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, (std::vector<int64_t>{13, 23, 33}));
}

TEST_F(SqliteTest, MoreStatementsThanTheCacheHoldsStayCorrect) {
    auto db = Connection::open(temp_.path() / "t.db");
    ASSERT_TRUE(db);
    // Each n has its own SQL text and its own answer: "SELECT 7 + ?1" with 1 bound gives 8. A
    // statement mixed up with another would therefore return a wrong number. Failure gives -1,
    // which no expected value equals.
    auto value_of = [&](int n) {
        auto got = db->query_one(
            fmt::format("SELECT {} + ?1", n), [](Row& r) { return r.int64(0); }, 1);
        return got && *got ? **got : -1;
    };
    // Counting up and then down asks first for the texts used most recently and then for older
    // ones, so both kept and dropped statements are exercised. The second round repeats this on a
    // cache that is already full.
    for (int round = 0; round < 2; ++round) {
        for (int n = 0; n < 200; ++n) ASSERT_EQ(value_of(n), n + 1) << n;
        for (int n = 199; n >= 0; --n) ASSERT_EQ(value_of(n), n + 1) << n;
    }
    // A failed run leaves its statement ready for the next one.
    ASSERT_TRUE(db->execute("CREATE TABLE u (a PRIMARY KEY)"));
    ASSERT_TRUE(db->execute("INSERT INTO u VALUES (?1)", 1));
    auto twice = db->execute("INSERT INTO u VALUES (?1)", 1);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "UNIQUE constraint failed: u.a");
    // This is the same text that has just failed, now with another value. It works only if the
    // failed run was reset and the old parameter replaced.
    EXPECT_TRUE(db->execute("INSERT INTO u VALUES (?1)", 2));
}

}  // namespace
}  // namespace tarvenix::db
