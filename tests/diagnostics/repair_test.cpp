#include "diagnostics/repair.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "db/database.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/doctor_kit.h"
#include "support/temp_home.h"

namespace tarvenix::diagnostics {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string_view> carried_files(std::string_view name) {
    if (name == "app.js") return "carried app";
    return "carried page";
}

class Repair : public tarvenix::testing::TempHomeTest {
protected:
    tarvenix::testing::StandInTools tools_{temp_.path() / "bin"};
    stdfs::path home(std::string_view rel) const { return temp_.home() / rel; }
    // What was moved aside, by what follows its name's time stamp ("" or "-wal"), and its content.
    std::map<std::string, std::string> moved_aside() const {
        std::map<std::string, std::string> out;
        for (const auto& e : stdfs::directory_iterator(home("data"))) {
            auto name = e.path().filename().string();
            if (!name.starts_with("tarvenix.db.corrupt-")) continue;
            auto rest = name.substr(std::string_view("tarvenix.db.corrupt-").size());
            auto digits_end = std::min(rest.find_first_not_of("0123456789"), rest.size());
            out[rest.substr(digits_end)] = temp_.read(stdfs::path(".tarvenix/data") / name);
        }
        return out;
    }
    int64_t tables() const {
        auto n = db::with_database([](db::Connection& c) {
            return c.query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'",
                               [](db::Row& r) { return r.int64(0); });
        });
        return n && *n ? **n : -1;
    }
};

TEST_F(Repair, FixesWhatTheHomeOwnsAndLeavesTheRestReported) {
    // Every fault at once: only the operator's config.toml exists, its port is taken, no tool
    // is on PATH.
    tarvenix::testing::HeldPort busy;
    auto mine = config::Config::default_config();
    mine.gateway_port = busy.port();
    mine.llm_model = "the operator's";
    ASSERT_TRUE(config::save_config(mine));
    const std::string config_text = temp_.read(".tarvenix/config.toml");
    ASSERT_TRUE(initialize_workspace(carried_files));
    EXPECT_EQ(temp_.read(".tarvenix/static/app.js"), "carried app");
    EXPECT_EQ(temp_.read(".tarvenix/config.toml"), config_text);

    auto report = run_diagnostics({.tool_timeout = 300ms});
    std::vector<std::string> still;
    for (const auto& item : report.items) {
        if (item.status != "ok") still.push_back(item.name);
    }
    EXPECT_EQ(still, (std::vector<std::string>{"Gateway Port Availability", "Ollama Service", "python", "git", "make",
                                               "ollama"}));
    EXPECT_EQ(tables(), 12);
}

TEST_F(Repair, AFileThatIsNoDatabaseIsMovedAsideWithItsJournal) {
    temp_.write(".tarvenix/data/tarvenix.db", "scribbled over");
    temp_.write(".tarvenix/data/tarvenix.db-wal", "its journal");
    temp_.write(".tarvenix/data/tarvenix.db-shm", "its index");
    // This thread now keeps a connection to the foreign file; the repaired one must replace it.
    ASSERT_FALSE(db::init_database());

    auto done = initialize_workspace(carried_files);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(tables(), 12);

    EXPECT_EQ(moved_aside(), (std::map<std::string, std::string>{{"", "scribbled over"}, {"-wal", "its journal"}}));
    if (stdfs::exists(home("data/tarvenix.db-shm"))) {
        EXPECT_NE(temp_.read(".tarvenix/data/tarvenix.db-shm"), "its index");
    }

    // A file with a good header is the operator's data however else it fails: it stays.
    ASSERT_TRUE(initialize_workspace(carried_files));
    EXPECT_EQ(moved_aside().size(), 2u);
    EXPECT_EQ(tables(), 12);
}

}  // namespace
}  // namespace tarvenix::diagnostics
