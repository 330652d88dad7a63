/*
 * Exercises writing the default persona files for Alpha and loading an agent's files into one
 * prompt text. The fixture supplies a temporary home, and the tests prepare Alpha's folder with
 * files, folders and links before calling write_default_persona or load_persona. Together they fix
 * two rules: writing fills gaps without touching existing entries, and loading takes what is on
 * disk at that moment, leaving out files with nothing usable in them.
 */
#include "config/persona.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "config/paths.h"
#include "support/temp_home.h"

namespace tarvenix::config {
namespace {

namespace stdfs = std::filesystem;

class PersonaTest : public tarvenix::testing::TempHomeTest {
protected:
    stdfs::path alpha() const { return persona_dir() / "Alpha"; }

    // Name, kind and content of every entry of Alpha's folder, with its change time.
    std::vector<std::string> snapshot() const {
        std::vector<std::string> out;
        for (const auto& e : stdfs::directory_iterator(alpha())) {
            // lstat describes a link itself rather than its target, so dangling links can be
            // recorded too.
            struct stat st;
            ::lstat(e.path().c_str(), &st);
            // is_regular_file follows links, hence the extra link test. A link to a file is
            // recorded as "<other>" instead of by its target's content.
            auto content = e.is_regular_file() && !e.is_symlink() ? *fs::read_file(e.path()) : "<other>";
            out.push_back(e.path().filename().string() + "|" + content + "|" + std::to_string(st.st_mtim.tv_nsec) +
                          std::to_string(st.st_mtim.tv_sec));
        }
        std::ranges::sort(out);
        return out;
    }
};

TEST_F(PersonaTest, WritesTheDefaultsOnceAndTheyLoadInOrder) {
    ASSERT_TRUE(write_default_persona(persona_dir()));
    std::vector<std::string> files;
    for (const auto& e : stdfs::directory_iterator(alpha())) files.push_back(e.path().filename().string());
    std::ranges::sort(files);
    EXPECT_EQ(files, (std::vector<std::string>{"AGENTS.md", "HEARTBEAT.md", "IDENTITY.md", "MEMORY.md", "SOUL.md",
                                               "TOOLS.md", "USER.md"}));
    EXPECT_EQ(temp_.read(".tarvenix/persona/Alpha/IDENTITY.md"),
              "# Agent Identity\n\nName: Alpha\nRole: Advanced AI Agent Core\n"
              "Background: High-performance autonomous assistant running on the Tarvenix architecture.\n");
    EXPECT_EQ(load_persona("Alpha", persona_dir()),
              *fs::read_file(stdfs::path(TARVENIX_TEST_DATA) / "persona" / "default_alpha.txt"));

    // The change times in the snapshot expose a second write that rewrites a file with identical
    // content.
    auto before = snapshot();
    ASSERT_TRUE(write_default_persona(persona_dir()));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(PersonaTest, AnythingAlreadyThereIsLeftAlone) {
    temp_.write(".tarvenix/persona/Alpha/USER.md", "");
    stdfs::create_directories(alpha() / "SOUL.md");
    // The dangling link tests for a write that goes through it: opening TOOLS.md for writing would
    // create "nowhere", which is checked to be absent below.
    stdfs::create_symlink(temp_.path() / "nowhere", alpha() / "TOOLS.md");
    ASSERT_TRUE(write_default_persona(persona_dir()));
    EXPECT_EQ(temp_.read(".tarvenix/persona/Alpha/USER.md"), "");
    EXPECT_TRUE(stdfs::is_directory(alpha() / "SOUL.md"));
    EXPECT_TRUE(stdfs::is_symlink(alpha() / "TOOLS.md"));
    EXPECT_FALSE(stdfs::exists(temp_.path() / "nowhere"));
    for (auto name : {"IDENTITY.md", "AGENTS.md", "HEARTBEAT.md", "MEMORY.md"}) {
        EXPECT_TRUE(stdfs::is_regular_file(alpha() / name)) << name;
    }
}

// The first five texts that are written are four bytes each, so a cache that compared sizes, or
// coarse change times, would return the previous text. The blank text and the one with an invalid
// UTF-8 byte both yield an empty result, without even a heading.
TEST_F(PersonaTest, EveryLoadSeesTheFilesAsTheyAreNow) {
    // Rewrites in place of the same size right after a load, then a file gone and back.
    for (auto [soul, want] : std::initializer_list<std::pair<std::optional<std::string>, std::string>>{
             {"calm", "## SOUL.md\ncalm\n\n"},
             {"bold", "## SOUL.md\nbold\n\n"},
             {"    ", ""},
             {std::nullopt, ""},
             {"kind", "## SOUL.md\nkind\n\n"},
             {"k\xffnd", ""},
             {" kind ", "## SOUL.md\nkind\n\n"},
         }) {
        if (soul) {
            temp_.write(".tarvenix/persona/Alpha/SOUL.md", *soul);
        } else {
            stdfs::remove(alpha() / "SOUL.md");
        }
        EXPECT_EQ(load_persona("Alpha", persona_dir()), want) << soul.value_or("(none)");
    }
}

TEST_F(PersonaTest, AFolderThatCannotBeMadeStopsTheWrite) {
    struct Case {
        std::string blocker;  // a file where a folder must go
    };
    for (const auto& c : std::vector<Case>{{".tarvenix/persona"}, {".tarvenix/persona/Alpha"}}) {
        // The blocker of the previous round is a plain file at .tarvenix/persona, which would keep
        // the next round from creating its own file below that path.
        stdfs::remove_all(temp_.home());
        temp_.write(c.blocker, "x");
        auto done = write_default_persona(persona_dir());
        ASSERT_FALSE(done) << c.blocker;
        EXPECT_EQ(done.error().message(), "File exists (os error 17)");
        EXPECT_EQ(temp_.read(c.blocker), "x");
    }
}

TEST_F(PersonaTest, LoadSkipsMissingBlankAndUnreadableFilesAndTrims) {
    temp_.write(".tarvenix/persona/Alpha/IDENTITY.md", "");
    // U+3000 is a Unicode space, so trimming ASCII whitespace alone would leave this file
    // non-blank and give it a section.
    temp_.write(".tarvenix/persona/Alpha/SOUL.md", " \n\t\r\n\u3000\n");
    // Trimming applies to the whole text and not to each line: the indent before "Hello," goes,
    // the one before "operator." stays.
    temp_.write(".tarvenix/persona/Alpha/USER.md", "\n\n  Hello,\n  operator.\n\n\n");
    temp_.write(".tarvenix/persona/Alpha/TOOLS.md", "bad \xff bytes");
    stdfs::create_directories(alpha() / "HEARTBEAT.md");
    temp_.write(".tarvenix/persona/Alpha/MEMORY.md", "\u00a0remember\u2003");
    temp_.write(".tarvenix/persona/Alpha/NOTES.md", "never part of it");
    EXPECT_EQ(load_persona("Alpha", persona_dir()), "## USER.md\nHello,\n  operator.\n\n## MEMORY.md\nremember\n\n");

    struct Case {
        std::string_view agent;
        std::optional<stdfs::path> root;
        std::string want;
    };
    temp_.write(".tarvenix/persona/Beta/MEMORY.md", "x\n");
    // Without a root, or with one that does not exist, the result is empty rather than an error.
    // Agent names match by case, so "alpha" does not find Alpha's folder.
    for (const auto& c : std::vector<Case>{
             {"Beta", persona_dir(), "## MEMORY.md\nx\n\n"},
             {"Beta", std::nullopt, ""},
             {"Beta", temp_.path() / "missing", ""},
             {"Gamma", persona_dir(), ""},
             {"alpha", persona_dir(), ""},
         }) {
        EXPECT_EQ(load_persona(c.agent, c.root), c.want) << c.agent;
    }
}

}  // namespace
}  // namespace tarvenix::config
