/*
 * Stores skills and assigns them to agents by id, then checks both the raw assignments and the
 * skills they lead to. The fixture saves two skills before each test, and its helpers return
 * sorted ids or names for one agent. The two views can differ, because an assignment may name an
 * id that has no skill. Triggers and raw rows provoke failures, which must leave earlier data
 * untouched.
 */
#include "db/skills.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace tarvenix::db {
namespace {

class SkillsTest : public testing::DbTest {
protected:
    // The base setup must run first, because it creates the tables that save_skill writes to.
    void SetUp() override {
        DbTest::SetUp();
        for (const auto& s : {git, mail}) ASSERT_TRUE(save_skill(s));
    }
    // Sorting makes the comparison independent of the order in which assignments are returned. The
    // result is dereferenced unchecked, so the read must succeed.
    static std::vector<std::string> ids(std::string_view agent) {
        auto got = *list_agent_skill_ids(agent);
        std::ranges::sort(got);
        return got;
    }
    // Goes through the skills themselves, so an assigned id without a stored skill adds no name.
    static std::vector<std::string> names(std::string_view agent) {
        std::vector<std::string> out;
        auto skills = list_agent_skills(agent);
        for (const auto& s : *skills) out.push_back(s.name);
        std::ranges::sort(out);
        return out;
    }
    // Each test gets its own copies, so one may edit a skill and save it again without affecting
    // the others.
    Skill git{"s-git", "Git", "Version control", "Use git carefully."};
    Skill mail{"s-mail", "Mail", "Writing mail", "Be polite."};
};

using Ids = std::vector<std::string>;

TEST_F(SkillsTest, SetAgentSkillsReplacesTheWholeSetOrNothing) {
    struct Case {
        std::string_view what;
        Ids set;
        bool ok;
        Ids want_ids, want_names;
    };
    // All cases act on the same agent in turn. The repeated id fails partway, so the set from the
    // first case must still be there. With s-none, the ids show both entries but the names only
    // Git.
    for (const auto& c : std::vector<Case>{
             {"two skills", {"s-git", "s-mail"}, true, {"s-git", "s-mail"}, {"Git", "Mail"}},
             {"a repeated id fails", {"s-mail", "s-mail"}, false, {"s-git", "s-mail"}, {"Git", "Mail"}},
             {"an unknown id is kept", {"s-git", "s-none"}, true, {"s-git", "s-none"}, {"Git"}},
             {"the empty list clears", {}, true, {}, {}},
         }) {
        auto done = set_agent_skills("Alpha", c.set);
        EXPECT_EQ(bool(done), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(done.error().message(),
                      "UNIQUE constraint failed: agent_skills.agent_name, agent_skills.skill_id");
        }
        EXPECT_EQ(ids("Alpha"), c.want_ids) << c.what;
        EXPECT_EQ(names("Alpha"), c.want_names) << c.what;
    }
}

TEST_F(SkillsTest, AgentsAreMatchedExactlyAndSeeEditedSkills) {
    ASSERT_TRUE(set_agent_skills("Alpha", Ids{"s-git"}));
    ASSERT_TRUE(set_agent_skills("Beta", Ids{"s-git", "s-mail"}));
    EXPECT_TRUE(ids("alpha").empty());
    // Saving under an existing id updates that skill, so the count stays at 2 and Alpha sees the
    // new text without being assigned again.
    git.content = "Rebase with care.";
    ASSERT_TRUE(save_skill(git));
    EXPECT_EQ(list_skills()->size(), 2u);
    EXPECT_EQ(*list_agent_skills("Alpha"), std::vector<Skill>{git});
    EXPECT_EQ(ids("Beta"), (Ids{"s-git", "s-mail"}));
}

TEST_F(SkillsTest, DeleteSkillRemovesItsAssignmentsTogether) {
    ASSERT_TRUE(set_agent_skills("Alpha", Ids{"s-git", "s-mail"}));
    ASSERT_TRUE(set_agent_skills("Beta", Ids{"s-git"}));
    ASSERT_TRUE(delete_skill("s-git"));
    // Deleting an unknown skill succeeds.
    ASSERT_TRUE(delete_skill("s-never"));
    EXPECT_EQ(*list_skills(), std::vector<Skill>{mail});
    EXPECT_EQ(ids("Alpha"), Ids{"s-mail"});
    EXPECT_TRUE(ids("Beta").empty());

    // When the assignments cannot be removed, the skill stays too.
    sql("CREATE TRIGGER refuse BEFORE DELETE ON agent_skills BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Alpha still holds s-mail, so deleting it has an assignment to remove and sets off the
    // trigger. Both the skill and the assignment must survive the abort.
    auto failed = delete_skill("s-mail");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "refused");
    EXPECT_EQ(*list_skills(), std::vector<Skill>{mail});
    EXPECT_EQ(names("Alpha"), Ids{"Mail"});
}

TEST_F(SkillsTest, EmptyTablesGiveEmptyListsAndBadRowsFail) {
    sql("DELETE FROM skills");
    EXPECT_TRUE(list_skills()->empty());
    EXPECT_TRUE(list_agent_skills("Alpha")->empty());
    EXPECT_TRUE(list_agent_skill_ids("Alpha")->empty());
    // A blob is kept as a blob even in a text column, so this name fails the strict text read and
    // the whole list with it.
    sql("INSERT INTO skills VALUES ('n', x'00', '', '')");
    auto all = list_skills();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "column 1 (name) holds BLOB where TEXT is expected");
}

}  // namespace
}  // namespace tarvenix::db
