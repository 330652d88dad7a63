/*
 * Checks the skill, agent-skill and custom-tool routes together with the database tables behind
 * them. Tests are mostly written as lists of steps that run sends in order through call, which
 * compares status and body as one text. A new router and state serve each call, so what one step
 * leaves for the next is in the database. Rows are also counted or read directly where an answer
 * alone would not prove what was stored. Errors of these routes arrive with status 200 and an
 * "error" field, so the body is what tells success from failure.
 */
#include "web/routes/skill_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/db_fixture.h"
#include "db/skills.h"
#include "web/web_kit.h"

namespace tarvenix::web {
namespace {

using testing::json_type;
using testing::make_request;

// DbTest supplies the database along with sql and count, which work on the tables without going
// through the routes.
class SkillRoutes : public db::testing::DbTest {
protected:
    // The answer's status and body, through the whole route table.
    std::string call(std::string method, std::string_view target, std::optional<std::string> body = std::nullopt) {
        // The full route_table is used, so matching the path and decoding its escapes are tested
        // along with the handler.
        Router router(testing::make_test_state(), route_table(), StaticFiles(temp_.path() / "static"));
        std::vector<Header> headers;
        // The JSON content type is sent only with a body; GET and DELETE steps go out without
        // either.
        if (body) headers.push_back(json_type());
        Request request = make_request(std::move(method), target, headers, std::move(body));
        Response r = router.handle(request);
        EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
        return std::to_string(r.status) + " " + r.body;
    }

    // One request and its exact answer. An empty body ({}) means that none is sent, which is not
    // the same as sending "".
    struct Step {
        std::string method;
        std::string target;
        std::optional<std::string> body;
        std::string want;  // status and body
    };
    // Order matters, as later steps read what earlier ones wrote. A mismatch does not stop the
    // list, so the first failure reported is the one to look at.
    void run(const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            EXPECT_EQ(call(s.method, s.target, s.body), s.want) << s.method << " " << s.target;
        }
    }
};

constexpr std::string_view kOk = R"(200 {"status":"ok"})";

// Nothing is checked or trimmed on the way in: an empty id and a name of one blank make a valid
// skill. The second POST with id "s1" overwrites all the other fields. The list does not follow
// the order of sending, since the skill with the empty id was sent second and comes first.
TEST_F(SkillRoutes, SkillsAreStoredAsSentAndReplacedById) {
    run({
        {"GET", "/api/skills", {}, R"(200 {"skills":[]})"},
        {"POST", "/api/skills", R"({"id":"s1","name":"Brief","description":"d1","content":"Be brief."})",
         std::string(kOk)},
        {"POST", "/api/skills", R"({"id":"","name":" ","description":"","content":"line\n\"two\""})", std::string(kOk)},
        {"POST", "/api/skills", R"({"id":"s1","name":"Briefer","description":"d2","content":"Be briefer."})",
         std::string(kOk)},
        {"GET",
         "/api/skills",
         {},
         R"(200 {"skills":[{"content":"line\n\"two\"","description":"","id":"","name":" "},)"
         R"({"content":"Be briefer.","description":"d2","id":"s1","name":"Briefer"}]})"},
    });
    // Three saves with two different ids leave two rows.
    EXPECT_EQ(count("skills"), 2);
}

// One call takes the skill and every agent's assignment of it; other skills and agents stay.
TEST_F(SkillRoutes, DeletingASkillRemovesItsAssignmentsToo) {
    // Two skills and two agents make the neighbours visible: Beta keeps s2 when s1 goes, and Gamma
    // ends with an empty list. Deleting s1 a second time, or an id that was never stored, still
    // answers ok, so a client may repeat a delete.
    run({
        {"POST", "/api/skills", R"({"id":"s1","name":"n","description":"d","content":"c"})", std::string(kOk)},
        {"POST", "/api/skills", R"({"id":"s2","name":"n","description":"d","content":"c"})", std::string(kOk)},
        {"POST", "/api/agents/Beta/skills", R"({"skill_ids":["s1","s2"]})", std::string(kOk)},
        {"POST", "/api/agents/Gamma/skills", R"({"skill_ids":["s1"]})", std::string(kOk)},
        {"DELETE", "/api/skills/s1", {}, std::string(kOk)},
        {"GET", "/api/agents/Beta/skills", {}, R"(200 {"skill_ids":["s2"]})"},
        {"GET", "/api/agents/Gamma/skills", {}, R"(200 {"skill_ids":[]})"},
        {"GET", "/api/skills", {}, R"(200 {"skills":[{"content":"c","description":"d","id":"s2","name":"n"}]})"},
        {"DELETE", "/api/skills/s1", {}, std::string(kOk)},
        {"DELETE", "/api/skills/never%20was", {}, std::string(kOk)},
    });
    // Three assignments were made (Beta with s1 and s2, Gamma with s1); taking s1 away leaves
    // Beta's s2.
    EXPECT_EQ(count("agent_skills"), 1);
}

// A POST replaces the agent's whole set, and an empty list clears it. The repeated "c" breaks the
// unique pair of agent and skill, and the GET after it still shows the old three ids: removing the
// old set and inserting the new one succeed or fail together. An unknown agent is answered with an
// empty list, not an error.
TEST_F(SkillRoutes, AnAgentsSkillSetIsReplacedWholeOrKept) {
    run({
        {"GET", "/api/agents/Ghost/skills", {}, R"(200 {"skill_ids":[]})"},
        // Ids need no skill behind them.
        {"POST", "/api/agents/Beta/skills", R"({"skill_ids":["a","b","no-such-skill"]})", std::string(kOk)},
        {"GET", "/api/agents/Beta/skills", {}, R"(200 {"skill_ids":["a","b","no-such-skill"]})"},
        // The trimmed name is the agent's.
        {"GET", "/api/agents/%20Beta%09/skills", {}, R"(200 {"skill_ids":["a","b","no-such-skill"]})"},
        {"POST", "/api/agents/Beta/skills", R"({"skill_ids":["c","c"]})",
         R"(200 {"error":"Failed to save agent skills: UNIQUE constraint failed: agent_skills.agent_name, )"
         R"(agent_skills.skill_id"})"},
        {"GET", "/api/agents/Beta/skills", {}, R"(200 {"skill_ids":["a","b","no-such-skill"]})"},
        {"POST", "/api/agents/%20Beta%20/skills", R"({"skill_ids":[]})", std::string(kOk)},
        {"GET", "/api/agents/Beta/skills", {}, R"(200 {"skill_ids":[]})"},
    });
}

TEST_F(SkillRoutes, RefusedAgentNamesTouchNothing) {
    // These rows are inserted directly, under names the routes refuse. A POST of an empty list
    // that got past the name check would delete them, and the count at the end would show it.
    sql("INSERT INTO agent_skills VALUES ('a b', 's1')");
    sql("INSERT INTO agent_skills VALUES ('a.b', 's1')");
    struct Case {
        std::string_view name;
        std::string_view error;
    };
    // Names are decoded first, then trimmed, then checked. "%20%0A" becomes a blank and a newline,
    // trims to nothing and gets the message for an empty name, whereas the blank inside "a%20b"
    // survives trimming and counts as an invalid character.
    for (const auto& [name, error] : std::initializer_list<Case>{{"a%20b", "Invalid characters in agent name"},
                                                                 {"a.b", "Invalid characters in agent name"},
                                                                 {"a%2Fb", "Invalid characters in agent name"},
                                                                 {"..", "Invalid characters in agent name"},
                                                                 {"%20%0A", "Agent name cannot be empty"}}) {
        std::string want = R"(200 {"error":")" + std::string(error) + R"("})";
        std::string target = "/api/agents/" + std::string(name) + "/skills";
        EXPECT_EQ(call("GET", target), want) << name;
        EXPECT_EQ(call("POST", target, R"({"skill_ids":[]})"), want) << name;
    }
    // Both rows remain, so the refusal came before any write.
    EXPECT_EQ(count("agent_skills"), 2);
}

TEST_F(SkillRoutes, CustomToolsAreStoredAsSentAndDeletedById) {
    // Deliberately odd values: parameters that are not JSON and an is_enabled of 7. Both must
    // reach the table unchanged, as the route does not interpret them.
    const std::string tool =
        R"({"id":"t1","name":"Backup","description":"Backs up","parameters_json":"not json","script_path":)"
        R"("/nowhere/backup.sh","created_by":"User","is_enabled":7})";
    run({
        {"POST", "/api/tools/custom", tool, std::string(kOk)},
        {"POST", "/api/tools/custom", tool, std::string(kOk)},
        {"DELETE", "/api/tools/custom/missing", {}, std::string(kOk)},
    });
    auto rows = db::list_custom_tools();
    ASSERT_TRUE(rows);
    // The same tool was posted twice, so one row means that the second save replaced the first by
    // id.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0], (db::CustomTool{"t1", "Backup", "Backs up", "not json", "/nowhere/backup.sh", "User", 7}));
    run({{"DELETE", "/api/tools/custom/t1", {}, std::string(kOk)}});
    EXPECT_EQ(count("custom_tools"), 0);
}

// Each route names its own action before the database's text, still with status 200.
TEST_F(SkillRoutes, DatabaseFailuresAreAnsweredWithTheRoutesPrefix) {
    // With the tables gone, each request below is well formed and fails only in the database,
    // which separates these messages from those for bad input.
    sql("DROP TABLE skills");
    sql("DROP TABLE agent_skills");
    sql("DROP TABLE custom_tools");
    run({
        {"GET", "/api/skills", {}, R"(200 {"error":"Failed to load skills: no such table: skills"})"},
        {"POST", "/api/skills", R"({"id":"s","name":"n","description":"d","content":"c"})",
         R"(200 {"error":"Failed to save skill: no such table: skills"})"},
        {"DELETE", "/api/skills/s", {}, R"(200 {"error":"Failed to delete skill: no such table: skills"})"},
        {"GET",
         "/api/agents/Beta/skills",
         {},
         R"(200 {"error":"Failed to load agent skills: no such table: agent_skills"})"},
        {"POST", "/api/agents/Beta/skills", R"({"skill_ids":["s"]})",
         R"(200 {"error":"Failed to save agent skills: no such table: agent_skills"})"},
        {"POST", "/api/tools/custom",
         R"({"id":"t","name":"n","description":"d","parameters_json":"{}","script_path":"p","created_by":"c",)"
         R"("is_enabled":1})",
         R"(200 {"error":"Failed to save custom tool: no such table: custom_tools"})"},
        {"DELETE",
         "/api/tools/custom/t",
         {},
         R"(200 {"error":"Failed to delete custom tool: no such table: custom_tools"})"},
    });
}

}  // namespace
}  // namespace tarvenix::web
