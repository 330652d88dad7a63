// A fresh home with the database's tables created, and raw SQL for rows that the stores
// would never write themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "db/database.h"
#include "support/temp_home.h"

namespace tarvenix::db::testing {

class DbTest : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(init_database()) << "init_database failed"; }

    template <typename... Params>
    void sql(std::string_view statement, const Params&... params) {
        auto db = open_database();
        ASSERT_TRUE(db) << db.error().message();
        auto done = db->execute(statement, params...);
        ASSERT_TRUE(done) << statement << ": " << done.error().message();
    }

    int64_t count(std::string_view table) {
        auto db = open_database();
        auto n = db->query_one("SELECT COUNT(*) FROM " + std::string(table), [](Row& r) { return r.int64(0); });
        return n && *n ? **n : -1;
    }

    // The stores' own clock: time() reads a coarser one that can lag it across a second.
    static int64_t now() { return unix_seconds(); }
};

}  // namespace tarvenix::db::testing
