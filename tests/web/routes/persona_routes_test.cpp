/*
 * Reads and writes persona files through the web routes and checks the folders on disk. Only the
 * names in config::PERSONA_FILES count, and only inside an agent's own real folder below the
 * persona root. A folder outside that root, reached through symbolic links, shows whether a route
 * follows a link: its files must never be read or changed. Most refusals come with status 200 and
 * a text, but a bad agent name gets 400 and a body without content gets 422.
 */
#include "web/routes/persona_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "config/paths.h"
#include "config/persona.h"
#include "support/temp_home.h"
#include "web/web_kit.h"

namespace tarvenix::web {
namespace {

namespace stdfs = std::filesystem;

class PersonaRoutes : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override {
        // Alpha and Beta get real folders. Ghost gets none in any test, which makes it the case of
        // an unknown agent.
        stdfs::create_directories(persona("Alpha"));
        stdfs::create_directories(persona("Beta"));
        // A folder outside the persona root, reachable only through links.
        temp_.write("outside/SOUL.md", "outside soul");
        // The text is compared after a write through a link of the same name as a persona file, to
        // show that the target was not touched.
        temp_.write("outside/secret.txt", "untouched");
    }

    // An absolute path, for changing the disk directly; read below needs the same place relative
    // to the temporary root.
    stdfs::path persona(std::string_view agent) const { return temp_.home() / "persona" / agent; }
    std::string read(std::string_view agent, std::string_view file) const {
        return temp_.read(stdfs::path(".tarvenix/persona") / agent / file);
    }

    // The state is new for each call, so whatever a GET shows has to come from the files.
    Response call(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) {
        return testing::call_route(testing::make_test_state(), temp_.path() / "static", std::move(method), path,
                                   std::move(body));
    }
};

TEST_F(PersonaRoutes, EachOfTheSevenFilesIsWrittenAndReadBackExactly) {
    std::string want = R"({"files":{)";
    // Written in the order of the list; the answer's keys come sorted.
    std::vector<std::string_view> sorted(config::PERSONA_FILES.begin(), config::PERSONA_FILES.end());
    std::sort(sorted.begin(), sorted.end());
    for (std::string_view file : config::PERSONA_FILES) {
        // The leading blank and the line end would both be lost if the route trimmed its input.
        std::string text = " text of " + std::string(file) + "\n";
        // Inside the raw string, \n is a backslash and a letter, which JSON decodes to one line
        // end. That makes the sent content equal to text above.
        Response out = call("POST", "/api/agents/Beta/persona/" + std::string(file),
                            R"({"content":" text of )" + std::string(file) + R"(\n"})");
        EXPECT_EQ(out.status, 200) << file;
        EXPECT_EQ(out.body, R"({"status":"Successfully updated )" + std::string(file) + R"( for Beta"})");
        EXPECT_EQ(read("Beta", file), text) << "stored as sent, not trimmed";
    }
    for (size_t i = 0; i < sorted.size(); ++i) {
        // The comma goes before each entry but the first, so the list has none at its end.
        want += (i ? "," : "") + std::string("\"") + std::string(sorted[i]) + R"(":" text of )" +
                std::string(sorted[i]) + R"(\n")";
    }
    want += "}}";
    Response listed = call("GET", "/api/agents/Beta/persona");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, want);
}

TEST_F(PersonaRoutes, ReadingShowsOnlyPlainUtf8FilesOfTheSeven) {
    temp_.write(".tarvenix/persona/Alpha/SOUL.md", "  soul  ");
    // An empty file is still listed, with an empty string, unlike a missing one.
    temp_.write(".tarvenix/persona/Alpha/TOOLS.md", "");
    // The byte ff never occurs in UTF-8, so this file cannot go into a JSON answer and is left
    // out.
    temp_.write(".tarvenix/persona/Alpha/USER.md", "bad \xff byte");
    temp_.write(".tarvenix/persona/Alpha/NOTES.md", "not a persona file");
    // Two right names of the wrong kind: a folder called AGENTS.md, and a link whose target is a
    // readable text. Both must be missing from the answer.
    stdfs::create_directories(persona("Alpha") / "AGENTS.md");
    stdfs::create_symlink(temp_.path() / "outside/SOUL.md", persona("Alpha") / "IDENTITY.md");
    stdfs::create_directory_symlink(temp_.path() / "outside", persona("Linked"));

    struct Case {
        std::string_view path;
        int status;
        std::string_view body;
    };
    // The first three targets all mean Alpha: the short route, the plain name and the name with
    // blanks to trim. An unknown agent gives an empty set with 200. A refused name gives the same
    // body with 400, so only the status tells the two apart.
    for (auto [path, status, body] : std::initializer_list<Case>{
             {"/api/persona", 200, R"({"files":{"SOUL.md":"  soul  ","TOOLS.md":""}})"},
             {"/api/agents/Alpha/persona", 200, R"({"files":{"SOUL.md":"  soul  ","TOOLS.md":""}})"},
             {"/api/agents/%20Alpha%20/persona", 200, R"({"files":{"SOUL.md":"  soul  ","TOOLS.md":""}})"},
             {"/api/agents/Ghost/persona", 200, R"({"files":{}})"},
             {"/api/agents/Beta/persona", 200, R"({"files":{}})"},
             // A linked folder leads outside the root: nothing of it is read.
             {"/api/agents/Linked/persona", 200, R"({"files":{}})"},
             {"/api/agents/%2E%2E/persona", 400, R"({"files":{}})"},
             {"/api/agents/Alpha%2F..%2F..%2Foutside/persona", 400, R"({"files":{}})"},
             {"/api/agents/%20/persona", 400, R"({"files":{}})"},
         }) {
        Response out = call("GET", path);
        EXPECT_EQ(out.status, status) << path;
        EXPECT_EQ(out.body, body) << path;
    }
}

TEST_F(PersonaRoutes, WritesOutsideTheSevenNamesOrTheAgentsFolderAreRefused) {
    temp_.write(".tarvenix/persona/Alpha/SOUL.md", "old soul");
    stdfs::create_directory_symlink(temp_.path() / "outside", persona("Linked"));
    stdfs::create_directories(persona("Alpha") / "AGENTS.md");
    // One valid body serves all the cases, so a refusal can come only from the path.
    const std::string ok = R"({"content":"new"})";
    struct Case {
        std::string_view path;
        int status;
        std::string_view answer;
    };
    // The order of the checks shows in the mixed cases. "a\b" with NOTES.md is refused for the
    // agent, so the agent's name comes first. Ghost with NOTES.md is refused for the file name, so
    // that comes before the folder. Only with a right file name does Ghost's missing folder count.
    // File names are compared by case, so identity.md is not IDENTITY.md.
    for (auto [path, status, answer] : std::initializer_list<Case>{
             {"/api/agents/Alpha/persona/identity.md", 200, R"({"status":"Invalid persona filename"})"},
             {"/api/agents/Alpha/persona/NOTES.md", 200, R"({"status":"Invalid persona filename"})"},
             {"/api/agents/Alpha/persona/..%2F..%2Fconfig.toml", 200, R"({"status":"Invalid persona filename"})"},
             {"/api/persona/SOUL.md%2F..%2F..%2Fx", 200, R"({"status":"Invalid persona filename"})"},
             {"/api/agents/Ghost/persona/NOTES.md", 200, R"({"status":"Invalid persona filename"})"},
             {"/api/agents/Ghost/persona/SOUL.md", 200, R"({"status":"Invalid agent folder"})"},
             {"/api/agents/Linked/persona/SOUL.md", 200, R"({"status":"Invalid agent folder"})"},
             {"/api/agents/%2E%2E/persona/SOUL.md", 400, R"({"status":"Invalid characters in agent name"})"},
             {"/api/agents/a%2Fb/persona/SOUL.md", 400, R"({"status":"Invalid characters in agent name"})"},
             {"/api/agents/a%5Cb/persona/NOTES.md", 400, R"({"status":"Invalid characters in agent name"})"},
             {"/api/agents/%20%20/persona/SOUL.md", 400, R"({"status":"Agent name cannot be empty"})"},
         }) {
        Response out = call("POST", path, ok);
        EXPECT_EQ(out.status, status) << path;
        EXPECT_EQ(out.body, answer) << path;
    }
    EXPECT_EQ(read("Alpha", "SOUL.md"), "old soul");
    EXPECT_FALSE(stdfs::exists(persona("Alpha") / "identity.md"));
    EXPECT_FALSE(stdfs::exists(persona("Alpha") / "NOTES.md"));
    // A write to an unknown agent must not create its folder.
    EXPECT_FALSE(stdfs::exists(persona("Ghost")));
    // From Alpha's folder, "../../config.toml" would land exactly here. The set-up writes no
    // configuration, so a file at this place could only come from that request.
    EXPECT_FALSE(stdfs::exists(temp_.home() / "config.toml"));
    EXPECT_EQ(temp_.read("outside/SOUL.md"), "outside soul");

    // A folder in the file's place cannot be replaced.
    Response blocked = call("POST", "/api/agents/Alpha/persona/AGENTS.md", ok);
    // Only the start is compared, since the system's reason follows it.
    EXPECT_TRUE(blocked.body.starts_with(R"({"status":"Failed to write file: )")) << blocked.body;
    EXPECT_TRUE(stdfs::is_directory(persona("Alpha") / "AGENTS.md"));

    // A body without content is refused before anything is written.
    Response no_content = call("POST", "/api/persona/SOUL.md", R"({"text":"x"})");
    EXPECT_EQ(no_content.status, 422);
    EXPECT_EQ(read("Alpha", "SOUL.md"), "old soul");
}

TEST_F(PersonaRoutes, AlphasRoutesWriteAlphasFolderAndALinkIsReplacedNotFollowed) {
    // The link carries a valid persona name, so the name check passes and the outcome depends on
    // how the file is written.
    stdfs::create_symlink(temp_.path() / "outside/secret.txt", persona("Alpha") / "MEMORY.md");
    struct Case {
        std::string_view path, body, answer, file, stored;
    };
    // The stored column has real line ends where the body column has JSON escapes. The empty
    // content is a valid write and leaves an empty file.
    for (auto [path, body, answer, file, stored] : std::initializer_list<Case>{
             {"/api/persona/SOUL.md", R"({"content":"  calm\n"})",
              R"({"status":"Successfully updated SOUL.md for Alpha"})", "SOUL.md", "  calm\n"},
             {"/api/agents/%20Alpha/persona/TOOLS.md", R"({"content":""})",
              R"({"status":"Successfully updated TOOLS.md for Alpha"})", "TOOLS.md", ""},
             {"/api/persona/MEMORY.md", R"({"content":"mine"})",
              R"({"status":"Successfully updated MEMORY.md for Alpha"})", "MEMORY.md", "mine"},
         }) {
        Response out = call("POST", path, std::string(body));
        EXPECT_EQ(out.status, 200) << path;
        EXPECT_EQ(out.body, answer) << path;
        EXPECT_EQ(read("Alpha", file), stored) << path;
    }
    // Reading the file back gives "mine" whether the link was replaced or followed. Only this
    // check and the next one, on the target, tell the two apart.
    EXPECT_FALSE(stdfs::is_symlink(persona("Alpha") / "MEMORY.md"));
    EXPECT_EQ(temp_.read("outside/secret.txt"), "untouched");
    // A file linked before is listed now, because it has become a plain one.
    EXPECT_EQ(call("GET", "/api/persona").body, R"({"files":{"MEMORY.md":"mine","SOUL.md":"  calm\n","TOOLS.md":""}})");
}

}  // namespace
}  // namespace tarvenix::web
