/*
 * Exercises the memory routes and checks each answer against the agent's memory file on disk. An
 * agent's routes and the shorter routes for Alpha follow the same rules, so several tests run the
 * same steps over both. Ids are made by the server, so expected answers are built by reading the
 * file back after a call. Failures of the adapter or of the disk are told in the status text,
 * while a refused agent name gets a 400. In both cases what is already on disk has to stay as it
 * was.
 */
#include "web/routes/memory_routes.h"

#include <cerrno>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "config/paths.h"
#include "fakes/fake_llm_server.h"
#include "memory/local_memory.h"
#include "memory/memory_file.h"
#include "support/temp_home.h"
#include "support/test_env.h"
#include "web/web_kit.h"

namespace tarvenix::web {
namespace {

namespace stdfs = std::filesystem;

class MemoryRoutes : public tarvenix::testing::TempHomeTest {
protected:
    void SetUp() override {
        // Anthropic has no embedding route: every vector is the built-in one, made locally.
        auto global = config::Config::default_config();
        global.llm_provider = "anthropic";
        ASSERT_TRUE(config::save_config(global));
        // The folder is made here because listing it in data_files throws when it is missing, and
        // a test that only sends refused requests would never create it.
        stdfs::create_directories(config::data_dir());
    }

    // Passes the fixture's state each time, so a memory put into state_ by a test is seen by the
    // calls that follow.
    Response call(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) {
        return testing::call_route(state_, temp_.path() / "static", std::move(method), path, std::move(body));
    }

    static stdfs::path file_of(std::string_view agent) { return memory::memory_file_path(agent); }
    // The reader takes paths below the temporary root, so the absolute path of the memory file is
    // made relative first.
    std::string text_of(std::string_view agent) const {
        return temp_.read(stdfs::relative(file_of(agent), temp_.path()));
    }
    std::vector<memory::MemoryEntry> entries_of(std::string_view agent) const {
        auto parsed = memory::parse_memory_entries(text_of(agent));
        // A file that does not parse fails the test but does not stop it: the caller goes on with
        // an empty list, so callers check the size before they index.
        EXPECT_TRUE(parsed) << text_of(agent);
        return parsed.value_or(std::vector<memory::MemoryEntry>{});
    }
    // The entry as an answer shows it: every field, no vector.
    static std::string listed(const memory::MemoryEntry& e) {
        // The content is dumped as JSON, which adds the quotes and escapes what needs it. The
        // embedding is written as an empty list even though the file holds a vector.
        return fmt::format(R"({{"id":"{}","content":{},"embedding":[],"metadata":{},"created_at":{},)"
                           R"("last_updated":{},"relevance_score":null}})",
                           e.id, nlohmann::json(e.content).dump(), e.metadata.dump(), e.created_at, e.last_updated);
    }
    // Everything in the data folder, by name.
    static std::vector<std::string> data_files() {
        std::vector<std::string> out;
        for (const auto& entry : stdfs::directory_iterator(config::data_dir())) {
            out.push_back(entry.path().filename().string());
        }
        // A directory is walked in no set order, so the names are sorted to give the same list
        // each time.
        std::sort(out.begin(), out.end());
        return out;
    }

    AppState state_ = testing::make_test_state();
};

// The agent routes and Alpha's routes, each checked against its own memory file after every call.
TEST_F(MemoryRoutes, ListAddDeleteAndClearWorkOnTheAgentsFile) {
    struct Case {
        std::string base, agent;
    };
    // The middle case has blanks around its name. They are decoded and trimmed, so its entries
    // must land in the file of Nova. Each case uses another agent and so starts without a file.
    for (const auto& [base, agent] : std::initializer_list<Case>{{"/api/agents/Beta/memory", "Beta"},
                                                                 {"/api/agents/%20Nova%20/memory", "Nova"},
                                                                 {"/api/memory", "Alpha"}}) {
        SCOPED_TRACE(base);
        Response empty = call("GET", base);
        EXPECT_EQ(empty.status, 200);
        EXPECT_EQ(empty.body, R"({"memories":[]})");
        EXPECT_FALSE(stdfs::exists(file_of(agent))) << "listing creates no file";

        // Content of blanks alone is refused before the file is made, and the id in the answer is
        // null.
        Response blank = call("POST", base, R"({"content":" \t "})");
        EXPECT_EQ(blank.body, R"({"status":"Content cannot be empty","id":null})");
        EXPECT_FALSE(stdfs::exists(file_of(agent)));

        Response first = call("POST", base, R"({"content":" likes tea "})");
        auto after_first = entries_of(agent);
        // Checked with an assertion because the next lines index the first entry.
        ASSERT_EQ(after_first.size(), 1u);
        EXPECT_EQ(first.body, R"({"status":"Memory added","id":")" + after_first[0].id + R"("})");
        // The blanks count only for the test of emptiness; they are not cut off what is stored.
        EXPECT_EQ(after_first[0].content, " likes tea ") << "stored as sent";
        EXPECT_EQ(after_first[0].metadata, nlohmann::json::object());
        EXPECT_FALSE(after_first[0].embedding.empty()) << "the file keeps the vector";

        Response second = call("POST", base, R"({"content":"works at night"})");
        auto both = entries_of(agent);
        // The two texts are far enough apart to stay two entries. Close ones would be merged into
        // one.
        ASSERT_EQ(both.size(), 2u);
        EXPECT_EQ(second.body, R"({"status":"Memory added","id":")" + both[1].id + R"("})");
        EXPECT_NE(both[0].id, both[1].id);

        // Both were changed within the same second or the second later: newest first, file order on a tie.
        auto order = both;
        // The sort must be stable: with equal times the answer keeps the order of the file, and a
        // plain sort might swap the two.
        std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.last_updated > b.last_updated; });
        EXPECT_EQ(call("GET", base).body, R"({"memories":[)" + listed(order[0]) + "," + listed(order[1]) + "]}");

        // Deleting the first leaves the second just as it was, with its vector and times.
        EXPECT_EQ(call("DELETE", base + "/" + both[0].id).body, R"({"status":"Memory deleted"})");
        EXPECT_EQ(entries_of(agent), std::vector<memory::MemoryEntry>{both[1]});

        // An unknown id gets the same answer as a real deletion, so the answer does not tell
        // whether an entry was there.
        EXPECT_EQ(call("DELETE", base + "/NO-SUCH-ID").body, R"({"status":"Memory deleted"})");
        EXPECT_EQ(entries_of(agent), std::vector<memory::MemoryEntry>{both[1]});

        EXPECT_EQ(call("DELETE", base).body, R"({"status":"All memories cleared"})");
        // Clearing leaves a file with an empty list in it rather than removing the file.
        EXPECT_EQ(text_of(agent), "[]");
        EXPECT_EQ(call("GET", base).body, R"({"memories":[]})");
    }
}

// Requests run at once on the server's pool; each opens the file afresh, and none undoes another.
TEST_F(MemoryRoutes, ConcurrentAddsAllReachTheFile) {
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own slot and the vector never
    // moves. That is why no mutex is needed here.
    std::vector<std::string> answers(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        // The number is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            auto body = fmt::format(R"({{"content":"fact number {}"}})", i);
            answers[i] = call("POST", "/api/agents/Beta/memory", body).body;
        });
    }
    // The answers may be read only after every thread has been joined.
    for (auto& t : threads) t.join();
    auto entries = entries_of("Beta");
    // If two requests both read the old file and then saved, one fact would be lost and the count
    // would fall below six.
    ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads));
    for (const auto& e : entries) {
        // Threads finish in any order, so an entry is looked up among all the answers instead of
        // by its position.
        EXPECT_NE(std::find(answers.begin(), answers.end(), R"({"status":"Memory added","id":")" + e.id + R"("})"),
                  answers.end())
            << e.content;
    }
}

TEST_F(MemoryRoutes, ListingIsNewestChangeFirstAndKeepsFileOrderOnATie) {
    // Takes the id and the two times; the rest is the same for each entry, apart from the content
    // made from the id.
    auto entry = [](std::string id, std::uint64_t created, std::uint64_t updated) {
        return memory::MemoryEntry{id, "fact " + id, {0.5f, 1.0f}, nlohmann::json::object(), created, updated, {}};
    };
    // By last change the order is a at 30, then c and d at 20 in file order, then b at 10. Entry b
    // was created last of all, at 50, so sorting by creation would put it first and fail.
    std::vector<memory::MemoryEntry> file = {entry("a", 1, 30), entry("b", 50, 10), entry("c", 2, 20),
                                             entry("d", 3, 20)};
    temp_.write(stdfs::relative(file_of("Beta"), temp_.path()), memory::serialize_memory_entries_pretty(file));
    EXPECT_EQ(call("GET", "/api/agents/Beta/memory").body, R"({"memories":[)" + listed(file[0]) + "," +
                                                               listed(file[2]) + "," + listed(file[3]) + "," +
                                                               listed(file[1]) + "]}");
    EXPECT_EQ(entries_of("Beta"), file) << "listing writes nothing";
}

// The embedder is the agent's own model client: its own file names the provider.
TEST_F(MemoryRoutes, AddingUsesTheAgentsModelAndMergesNearIdenticalContent) {
    // This test needs a vector that it knows, so Beta gets a provider of its own while the global
    // file still names anthropic.
    tarvenix::testing::FakeLlmServer llm;
    auto own = config::Config::default_config();
    own.llm_provider = "ollama";
    own.llm_base_url = llm.chat_base();
    own.llm_model = "m";
    // Must be saved before the first add, since the agent's file decides which client makes the
    // vector.
    ASSERT_TRUE(config::save_agent_config("Beta", own));

    Response first = call("POST", "/api/agents/Beta/memory", R"({"content":"one"})");
    Response second = call("POST", "/api/agents/Beta/memory", R"({"content":"two"})");
    auto entries = entries_of("Beta");
    ASSERT_EQ(entries.size(), 1u) << "the fake gives every text the same vector";
    // These three values are exact in binary, so comparing floats for equality is sound.
    EXPECT_EQ(entries[0].embedding, (std::vector<float>{0.25f, -0.5f, 1.0f}));
    // The earlier text wins a merge: "two" is dropped.
    EXPECT_EQ(entries[0].content, "one");
    EXPECT_EQ(first.body, R"({"status":"Memory added","id":")" + entries[0].id + R"("})");
    // The second add answers with the id of the entry it was merged into, so a client cannot tell
    // a merge from a new entry by the status.
    EXPECT_EQ(second.body, first.body);
    // Each add asks for one vector, including the one that ends in a merge.
    EXPECT_EQ(llm.requests().size(), 2u);
}

// A memory file that does not read as a list is left exactly as it is, and no change claims success.
TEST_F(MemoryRoutes, AnUnreadableMemoryFileLosesNothing) {
    struct Bad {
        std::string_view what, bytes;
    };
    // The four cases fail at different depths: no JSON at all, JSON of the wrong kind, a list with
    // an incomplete entry, and a byte that is not valid UTF-8.
    for (auto [what, bytes] : std::initializer_list<Bad>{
             {"not JSON", "this is not json"},
             {"not a list", R"({"id":"x"})"},
             {"an entry without its fields", R"([{"id":"x"}])"},
             {"not UTF-8", "[\"\xff\"]"},
         }) {
        for (auto [base, agent] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
                 {"/api/agents/Beta/memory", "Beta"}, {"/api/memory", "Alpha"}}) {
            SCOPED_TRACE(std::string(what) + " " + std::string(base));
            // Written again for each case and each route, so no case depends on what the one
            // before left.
            temp_.write(stdfs::relative(file_of(agent), temp_.path()), bytes);
            const std::string b(base);
            // Reading hides the problem: a spoiled file lists like an empty one. Only the changing
            // calls report it.
            EXPECT_EQ(call("GET", b).body, R"({"memories":[]})");
            // Parsed rather than compared whole, because the text after the prefix depends on how
            // the file is broken.
            auto added = nlohmann::json::parse(call("POST", b, R"({"content":"new fact"})").body);
            EXPECT_TRUE(added["status"].get<std::string>().starts_with("Failed to initialize memory adapter: "))
                << added;
            EXPECT_TRUE(added["id"].is_null());
            auto deleted = nlohmann::json::parse(call("DELETE", b + "/x").body);
            EXPECT_TRUE(deleted["status"].get<std::string>().starts_with("Failed to delete memory: ")) << deleted;
            auto cleared = nlohmann::json::parse(call("DELETE", b).body);
            EXPECT_TRUE(cleared["status"].get<std::string>().starts_with("Failed to clear memories: ")) << cleared;
            // Compared after the add, the delete and the clear, so none of them may have rewritten
            // the file.
            EXPECT_EQ(text_of(agent), bytes);
            // The file is not set aside under another name either; no entry in the folder may have
            // "corrupt" in its name.
            for (const auto& name : data_files()) EXPECT_EQ(name.find("corrupt"), std::string::npos) << name;
        }
    }
}

// Alpha's long-lived memory shares its state with the routes: a file spoiled behind its back is
// still left alone.
TEST_F(MemoryRoutes, AFileSpoiledUnderTheDaemonsMemoryIsLeftAlone) {
    // Put into the state before the first call, so Alpha's routes find a memory that is already
    // open.
    state_.memory = memory::LocalMemory::open(file_of("Alpha"), nullptr);
    // A clear that works comes first, so the later failure can only come from the spoiled file.
    ASSERT_EQ(call("DELETE", "/api/memory").body, R"({"status":"All memories cleared"})");
    // Overwrites the file directly, without the open memory being told.
    temp_.write(stdfs::relative(file_of("Alpha"), temp_.path()), "spoiled");
    auto cleared = nlohmann::json::parse(call("DELETE", "/api/memory").body);
    EXPECT_TRUE(cleared["status"].get<std::string>().starts_with("Failed to clear memories: ")) << cleared;
    EXPECT_EQ(text_of("Alpha"), "spoiled");
}

TEST_F(MemoryRoutes, AFailedSaveIsReported) {
    tarvenix::testing::TestEnv env;
    // Set after the fixture has saved its configuration, so only the writes of the calls below
    // fail. The failure has to repeat, since three requests each need to meet it.
    env.fail(tarvenix::testing::Call::Write, ENOSPC, 1, tarvenix::testing::kEvery);
    const std::string missing = "No space left on device (os error 28)";
    struct Case {
        std::string_view method, path;
        std::optional<std::string> body;
        std::string answer;
    };
    // Neither agent has a file, yet both deletions report the full disk. So a save is attempted
    // even when there is nothing to remove.
    for (const auto& [method, path, body, answer] : std::initializer_list<Case>{
             {"POST", "/api/memory", R"({"content":"x"})",
              R"({"status":"Failed to add memory: )" + missing + R"(","id":null})"},
             {"DELETE", "/api/memory/x", std::nullopt, R"({"status":"Failed to delete memory: )" + missing + R"("})"},
             {"DELETE", "/api/agents/Beta/memory", std::nullopt,
              R"({"status":"Failed to clear memories: )" + missing + R"("})"},
         }) {
        Response out = call(std::string(method), path, body);
        // A failed save keeps status 200; the reason stands in the text alone.
        EXPECT_EQ(out.status, 200) << path;
        EXPECT_EQ(out.body, answer) << path;
    }
    // A failed save must not leave an empty or half-written file behind.
    EXPECT_FALSE(stdfs::exists(file_of("Alpha")));
    EXPECT_FALSE(stdfs::exists(file_of("Beta")));
}

TEST_F(MemoryRoutes, RefusedAgentNamesTouchNoFile) {
    // Decoded, these are "..", "a/b", "two words", two blanks and "../data/memory_Alpha". The last
    // one leads out of a folder and back to a data file, so it must be refused by its slashes
    // before any path is built.
    for (std::string_view name : {"%2E%2E", "a%2Fb", "two%20words", "%20%20", "..%2Fdata%2Fmemory_Alpha"}) {
        SCOPED_TRACE(name);
        const std::string base = "/api/agents/" + std::string(name) + "/memory";
        // Trimming comes before the check of characters: blanks alone are an empty name, while the
        // blank inside "two words" is an invalid character.
        std::string_view rule =
            std::string_view(name) == "%20%20" ? "Agent name cannot be empty" : "Invalid characters in agent name";
        struct Case {
            std::string method, path;
            std::optional<std::string> body;
            std::string answer;
        };
        // The shape of a refusal depends on the method: the list answers with "error", the others
        // with "status", and an add also carries a null id.
        for (const auto& [method, path, body, answer] : std::initializer_list<Case>{
                 {"GET", base, std::nullopt, fmt::format(R"({{"error":"{}"}})", rule)},
                 {"POST", base, R"({"content":"x"})", fmt::format(R"({{"status":"{}","id":null}})", rule)},
                 {"DELETE", base, std::nullopt, fmt::format(R"({{"status":"{}"}})", rule)},
                 {"DELETE", base + "/x", std::nullopt, fmt::format(R"({{"status":"{}"}})", rule)},
             }) {
            Response out = call(method, path, body);
            EXPECT_EQ(out.status, 400) << method << " " << path;
            EXPECT_EQ(out.body, answer) << method << " " << path;
        }
    }
    // The folder itself comes from the set-up, so an empty listing means that none of the requests
    // made a file.
    EXPECT_TRUE(data_files().empty());
}

}  // namespace
}  // namespace tarvenix::web
