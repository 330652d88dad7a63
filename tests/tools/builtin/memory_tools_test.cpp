/*
 * Drives the store, recall and forget tools through execute and checks both their answers and the
 * JSON file each agent's memory is kept in. The caller named by `_agent_context` picks the file,
 * so most tests store a fact, then read the file back through on_disk to see whose memory changed.
 * Ids flow from stored_id, which cuts them out of the store answer, into the recall and forget
 * checks. The fixture first saves a global configuration that needs no network; one test overrides
 * it for a single agent with a fake embedding service.
 */
#include "tools/builtin/memory_tools.h"

#include <filesystem>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "config/config.h"
#include "fakes/fake_llm_server.h"
#include "memory/memory_file.h"
#include "support/temp_home.h"

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

// A home whose global configuration names a provider without an embedding endpoint, so every
// fact gets the built-in vector of its text: equal texts match, others do not.
class MemoryToolsTest : public testing::TempHomeTest {
protected:
    // The data folder is made first, so tests that expect no file at all can call is_empty on it.
    // The saved provider keeps store and recall from calling an embedding service.
    void SetUp() override {
        ASSERT_TRUE(fs::create_dirs(data_dir()));
        auto config = config::Config::default_config();
        config.llm_provider = "anthropic";
        ASSERT_TRUE(config::save_config(config));
    }
    stdfs::path data_dir() const { return temp_.home() / "data"; }
    stdfs::path file_of(std::string_view agent) const { return memory::memory_file_path(agent); }
    // The entries of an agent's file as they are on disk; none when there is no file.
    std::vector<memory::MemoryEntry> on_disk(std::string_view agent) const {
        // A missing file and a file holding "[]" both come back as an empty list. Tests that must
        // tell them apart look at file_of directly.
        auto text = fs::read_file(file_of(agent));
        if (!text) return {};
        return memory::parse_memory_entries(*text).value();
    }
    static std::vector<std::string> contents(const std::vector<memory::MemoryEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.content);
        return out;
    }
    // The id from "Fact memorized for agent '<agent>' under ID: <id>".
    static std::string stored_id(const Result<std::string>& answer, std::string_view agent) {
        // ASSERT macros need a function returning void, so this helper records a failure and
        // returns an empty id instead of stopping the test. The agent is part of the prefix, so an
        // answer for another agent's memory fails here too.
        const std::string prefix = "Fact memorized for agent '" + std::string(agent) + "' under ID: ";
        EXPECT_TRUE(answer) << answer.error().message();
        if (!answer || !answer->starts_with(prefix)) {
            ADD_FAILURE() << (answer ? *answer : answer.error().message());
            return "";
        }
        return answer->substr(prefix.size());
    }

    // The test framework builds a new fixture for each test, so these tools are never shared
    // between tests. Within one test the same objects serve several callers.
    MemoryStoreTool store_;
    MemoryRecallTool recall_;
    MemoryForgetTool forget_;
};

TEST_F(MemoryToolsTest, SchemasAreTheOnesTheModelReads) {
    // The schemas are compared as dumped text, so a changed description fails as well.
    // nlohmann::json sorts object keys, which is why "agent" comes before "fact" and "properties"
    // before "required".
    EXPECT_EQ(
        store_.parameters().dump(),
        R"({"properties":{"agent":{"description":"Optional agent memory target (default is 'Alpha').","type":"string"},"fact":{"description":"The fact to memorize.","type":"string"}},"required":["fact"],"type":"object"})");
    EXPECT_EQ(
        recall_.parameters().dump(),
        R"({"properties":{"agent":{"description":"Optional agent memory target (default is 'Alpha').","type":"string"},"query":{"description":"Search prompt to match facts.","type":"string"}},"required":["query"],"type":"object"})");
    EXPECT_EQ(
        forget_.parameters().dump(),
        R"({"properties":{"agent":{"description":"Optional agent target (default is 'Alpha').","type":"string"},"id":{"description":"The exact memory ID to forget.","type":"string"}},"required":["id"],"type":"object"})");
}

// The `agent` argument names another memory; the tools work on the caller's all the same.
TEST_F(MemoryToolsTest, StoreRecallAndForgetActOnlyOnTheCallersFile) {
    // Here `agent` says Gamma and `_agent_context` says Beta. The fact must land in Beta's file,
    // and Gamma's file must not even be created.
    auto id =
        stored_id(store_.execute({{"fact", "Beta likes tea"}, {"agent", "Gamma"}, {"_agent_context", "Beta"}}), "Beta");
    EXPECT_EQ(contents(on_disk("Beta")), std::vector<std::string>{"Beta likes tea"});
    EXPECT_FALSE(stdfs::exists(file_of("Gamma")));

    // The query is one word of the fact, not its full text, and the single stored entry still
    // comes back as number 1.
    auto from_beta = recall_.execute({{"query", "tea"}, {"agent", "Gamma"}, {"_agent_context", "Beta"}});
    ASSERT_TRUE(from_beta);
    EXPECT_EQ(*from_beta, "1. [" + id + "] Beta likes tea\n");
    // With the names swapped, Gamma has no memory yet, so naming Beta in `agent` must not bring up
    // Beta's fact.
    auto from_gamma = recall_.execute({{"query", "tea"}, {"agent", "Beta"}, {"_agent_context", "Gamma"}});
    ASSERT_TRUE(from_gamma);
    EXPECT_EQ(*from_gamma, "No matching facts found in memory.");

    // Gamma's forget of Beta's id touches only Gamma's own memory.
    auto gamma_forgets = forget_.execute({{"id", id}, {"agent", "Beta"}, {"_agent_context", "Gamma"}});
    ASSERT_TRUE(gamma_forgets);
    EXPECT_EQ(*gamma_forgets, "Memory ID '" + id + "' forgotten for agent 'Gamma'.");
    EXPECT_EQ(contents(on_disk("Beta")), std::vector<std::string>{"Beta likes tea"});
    // Forget writes Gamma's file although there was none before, leaving an empty array. The
    // "<missing>" fallback keeps an absent file from passing as that result.
    EXPECT_EQ(fs::read_file(file_of("Gamma")).value_or("<missing>"), "[]");

    auto beta_forgets = forget_.execute({{"id", id}, {"agent", "Gamma"}, {"_agent_context", "Beta"}});
    ASSERT_TRUE(beta_forgets);
    EXPECT_EQ(*beta_forgets, "Memory ID '" + id + "' forgotten for agent 'Beta'.");
    EXPECT_TRUE(on_disk("Beta").empty());
}

TEST_F(MemoryToolsTest, WithoutACallerTheMemoryIsAlphas) {
    // The null value stands for leaving the key out, while 7 is sent as a caller of the wrong
    // type. Both have to fall back to Alpha.
    for (const Json& caller : {Json(), Json(7)}) {
        Json input = {{"fact", "shared fact"}};
        if (!caller.is_null()) input["_agent_context"] = caller;
        // Called for the checks inside stored_id; the returned id is not needed.
        stored_id(store_.execute(input), "Alpha");
    }
    // The same text twice: merged into the one entry.
    EXPECT_EQ(contents(on_disk("Alpha")), std::vector<std::string>{"shared fact"});
    EXPECT_EQ(stdfs::path(file_of("Alpha")).filename(), "memory_Alpha.json");
}

// The caller's name becomes a file name: anything but one plain name is refused, and no file
// is read or written for it.
TEST_F(MemoryToolsTest, ACallerThatIsNoPlainAgentNameIsRefused) {
    struct Case {
        Json caller;
        std::string error;
    };
    // The NUL row needs its length of 5, because a plain literal would end at "Be", a valid name.
    // The empty name has an error text of its own.
    const Case cases[] = {
        {"../Beta", "Invalid characters in agent name"},
        {"a/b", "Invalid characters in agent name"},
        {"..", "Invalid characters in agent name"},
        {std::string("Be\0ta", 5), "Invalid characters in agent name"},
        {"", "Agent name cannot be empty"},
    };
    for (const auto& c : cases) {
        // Each input carries the one argument its tool requires, so the bad caller is the sole
        // reason to refuse. The key present then picks the tool: "fact" for store, "query" for
        // recall, "id" for forget.
        for (Json input : {Json{{"fact", "f"}}, Json{{"query", "q"}}, Json{{"id", "i"}}}) {
            input["_agent_context"] = c.caller;
            Result<std::string> answer = input.contains("fact")    ? store_.execute(input)
                                         : input.contains("query") ? recall_.execute(input)
                                                                   : forget_.execute(input);
            ASSERT_FALSE(answer) << input.dump();
            EXPECT_EQ(answer.error().message(), c.error) << input.dump();
        }
    }
    EXPECT_TRUE(stdfs::is_empty(data_dir()));
    // The check on the data folder can't see a file written one level above it, so that place is
    // checked separately.
    EXPECT_FALSE(stdfs::exists(temp_.home() / "memory_Beta.json"));
}

TEST_F(MemoryToolsTest, ArgumentFaultsHaveTheirOwnTexts) {
    struct Case {
        const Tool* tool;
        Json input;
        std::string error;
    };
    // A missing argument, one of the wrong type, a null and an input that is no object at all give
    // the same text per tool. No caller is named in these rows.
    const Case cases[] = {
        {&store_, Json::object(), "Fact is required"},         {&store_, {{"fact", 1}}, "Fact is required"},
        {&recall_, Json("query"), "Query is required"},        {&recall_, {{"query", nullptr}}, "Query is required"},
        {&forget_, {{"id", Json::array()}}, "ID is required"},
    };
    for (const auto& c : cases) {
        auto answer = c.tool->execute(c.input);
        ASSERT_FALSE(answer) << c.input.dump();
        EXPECT_EQ(answer.error().message(), c.error);
    }
    EXPECT_TRUE(stdfs::is_empty(data_dir()));
}

TEST_F(MemoryToolsTest, RecallAnswersNumberedLinesBestFirst) {
    Json beta = {{"_agent_context", "Beta"}};
    // Maps each fact's text to the id it was stored under, so every recalled line can be checked
    // for pairing the right id with the right text.
    std::map<std::string, std::string> ids;
    for (std::string fact : {"The sky is blue", "Water boils at 100 C", ""}) {
        Json input = beta;
        input["fact"] = fact;
        ids[fact] = stored_id(store_.execute(input), "Beta");
    }
    EXPECT_EQ(on_disk("Beta").size(), 3u);  // the empty fact is a fact too

    Json query = beta;
    query["query"] = "Water boils at 100 C";
    auto answer = recall_.execute(query);
    ASSERT_TRUE(answer);
    // One match is one answer line: number, 36-character id, text. The text part may be empty,
    // since the empty fact is listed too. The regex is a named object because sregex_iterator
    // keeps a pointer to it.
    std::regex line(R"((\d+)\. \[([0-9a-f-]{36})\] (.*)\n)");
    std::vector<std::string> order;
    std::set<std::string> seen;
    int number = 0;
    for (auto it = std::sregex_iterator(answer->begin(), answer->end(), line); it != std::sregex_iterator(); ++it) {
        // Numbers must start at 1 and have no gaps: the counter is raised just before each
        // comparison.
        EXPECT_EQ((*it)[1].str(), std::to_string(++number));
        // at() throws when a line shows a text that was never stored, so an altered fact can't
        // slip through.
        EXPECT_EQ(ids.at((*it)[3].str()), (*it)[2].str());
        seen.insert((*it)[3].str());
        order.push_back((*it)[3].str());
    }
    // All three facts are listed, not just the one equal to the query. The set check after it
    // rules out one fact shown three times.
    EXPECT_EQ(number, 3) << *answer;
    EXPECT_EQ(seen.size(), 3u);
    ASSERT_FALSE(order.empty());
    // The best match was stored second, so neither storing order nor its reverse would put it
    // first.
    EXPECT_EQ(order.front(), "Water boils at 100 C");
    EXPECT_TRUE(answer->ends_with("\n"));
}

// Forget rewrites the file whatever matched: every entry of the id goes (two only in a
// hand-edited file), the rest stay in order, and an unknown id still answers forgotten.
TEST_F(MemoryToolsTest, ForgetRemovesEveryEntryOfTheIdAndAlwaysRewritesTheFile) {
    // The entries differ in id and content alone; the other fields are the same, so nothing else
    // can tell them apart.
    auto entry = [](std::string id, std::string content) {
        return memory::MemoryEntry{std::move(id), std::move(content), {1.0f, 0.0f}, Json::object(), 100,
                                   100,           std::nullopt};
    };
    temp_.write(".tarvenix/data/memory_Beta.json",
                memory::serialize_memory_entries_pretty({entry("dup", "first"), entry("keep-1", "second"),
                                                         entry("dup", "third"), entry("keep-2", "fourth")}));

    // "DUP" differs from "dup" by case alone, which shows that ids are compared exactly. The four
    // entries must survive the rewrite in their old order.
    auto unknown = forget_.execute({{"id", "DUP"}, {"_agent_context", "Beta"}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, "Memory ID 'DUP' forgotten for agent 'Beta'.");
    EXPECT_EQ(contents(on_disk("Beta")), (std::vector<std::string>{"first", "second", "third", "fourth"}));

    auto both = forget_.execute({{"id", "dup"}, {"_agent_context", "Beta"}});
    ASSERT_TRUE(both);
    EXPECT_EQ(contents(on_disk("Beta")), (std::vector<std::string>{"second", "fourth"}));
}

// The embedder is built over the caller's own configuration: Beta's file names the fake
// service, Alpha has only the global one.
TEST_F(MemoryToolsTest, TheEmbedderFollowsTheCallersOwnConfiguration) {
    testing::FakeLlmServer llm;
    // These three values are exact in binary floating point, so the stored vector can be compared
    // for equality after its trip through JSON.
    llm.set_embedding({0.5, -0.25, 1.0});
    auto beta = config::Config::default_config();
    beta.llm_provider = "openai";
    beta.llm_base_url = llm.chat_base();
    beta.llm_api_key = "sk-beta";
    ASSERT_TRUE(config::save_agent_config("Beta", beta));

    stored_id(store_.execute({{"fact", "for Beta"}, {"_agent_context", "Beta"}}), "Beta");
    // One store makes one embedding request. The assertion also guards the last_request calls
    // below.
    ASSERT_EQ(llm.requests().size(), 1u);
    EXPECT_EQ(llm.last_request().path, "/v1/embeddings");
    EXPECT_EQ(llm.last_request().header("authorization"), "Bearer sk-beta");
    auto stored = on_disk("Beta");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].embedding, (std::vector<float>{0.5f, -0.25f, 1.0f}));

    stored_id(store_.execute({{"fact", "for Alpha"}, {"_agent_context", "Alpha"}}), "Alpha");
    // The count stays at 1, so Alpha's store did not reach Beta's service.
    EXPECT_EQ(llm.requests().size(), 1u);
    ASSERT_EQ(on_disk("Alpha").size(), 1u);
    // The built-in vector has 1536 numbers, while the fake service's has 3, so the length shows
    // which embedder was used.
    EXPECT_EQ(on_disk("Alpha")[0].embedding.size(), 1536u);
}

}  // namespace
}  // namespace tarvenix::tools
