/*
 * Drives complete_with and complete_json_with against a fake LLM server and checks both
 * directions: the exact request that goes out, and the answer or LlmError that comes back. A test
 * points a ResolvedProvider at one of the fake's addresses, makes the call through a
 * net::HttpClient and then looks at fake.last_request(), which has to be read before the next call
 * is made. The plain completion returns the reply's text, while the JSON completion also parses
 * that text, so the two differ in what they send and in which replies they accept. Several tests
 * also check that the key does not turn up in error texts.
 */
#include "models/completion.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "fakes/fake_llm_server.h"
#include "support/closed_port.h"

namespace tarvenix::models {
namespace {

using Json = nlohmann::json;
using testing::FakeLlmServer;
using testing::Reply;

// With both markers present, the plain completion splits this into the system text "Be brief" and
// the user text "Hi". The JSON completion splits it only in the chat style and sends it whole in
// the other two.
constexpr std::string_view kSystemPrompt = "SYSTEM: Be brief\n\nUSER: Hi";

// Takes the base address before the key, while ResolvedProvider is filled key first. Both are
// strings, so swapped arguments would still compile.
ResolvedProvider completion_provider(ProviderKind kind, std::string base, std::string key, std::string model,
                                     std::optional<std::string> effort = std::nullopt) {
    return ResolvedProvider{kind, std::move(key), std::move(base), std::move(model), std::move(effort), false};
}

struct Sent {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // that must be present
    // Compared as text, so member order and spacing count. nlohmann::json keeps object members
    // sorted by name, which is why the wanted bodies are written in alphabetical order and without
    // spaces.
    std::string body;
};

// Uses EXPECT rather than ASSERT, so one wrong request reports each mismatch and the calling loop
// goes on; the label tells which case it was.
void expect_request(const testing::RecordedRequest& got, const Sent& want, const std::string& label) {
    EXPECT_EQ(got.method, "POST") << label;
    EXPECT_EQ(got.target, want.path) << label;
    EXPECT_EQ(got.header("content-type"), "application/json") << label;
    // Only the listed headers are looked up, so an additional one goes unnoticed here. The caller
    // checks for an unwanted authorization header itself.
    for (const auto& [name, value] : want.headers) EXPECT_EQ(got.header(name), value) << label << " " << name;
    EXPECT_EQ(got.body, want.body) << label;
}

TEST(Completion, SendsEachStylesExactRequest) {
    FakeLlmServer fake;
    // The three base addresses end at different points: the chat base stops before
    // /chat/completions, the Messages address is already the full endpoint, and the Gemini base
    // ends in /models, after which the model name and the method follow.
    auto chat = [&](std::optional<std::string> effort) {
        return completion_provider(ProviderKind::OpenRouter, fake.chat_base(), "sk-chat", "gpt-4o", std::move(effort));
    };
    auto claude = [&](std::optional<std::string> effort) {
        return completion_provider(ProviderKind::Anthropic, fake.messages_url(), "sk-ant", "claude-x",
                                   std::move(effort));
    };
    auto gemini = [&](std::optional<std::string> effort, std::string model = "gemini-2.0-flash") {
        return completion_provider(ProviderKind::GoogleGemini, fake.gemini_base(), "g-key", std::move(model),
                                   std::move(effort));
    };
    struct Case {
        ResolvedProvider p;
        std::string_view prompt;
        Sent want;
    };
    const std::vector<std::pair<std::string, std::string>> bearer = {{"authorization", "Bearer sk-chat"}};
    const std::vector<std::pair<std::string, std::string>> anthropic = {{"x-api-key", "sk-ant"},
                                                                        {"anthropic-version", "2023-06-01"}};
    const std::vector<std::pair<std::string, std::string>> google = {{"x-goog-api-key", "g-key"}};
    const std::string chat_path = "/v1/chat/completions";
    const std::string gemini_path = "/v1beta/models/gemini-2.0-flash:generateContent";
    // Left without its closing brace so that a case can append members. This works because
    // reasoning_effort, system and thinking sort after model; a case that changes an earlier
    // member, such as max_tokens, needs its body written out in full.
    const std::string chat_hi = R"({"messages":[{"content":"Hi","role":"user"}],"model":"gpt-4o")";
    const std::string claude_hi =
        R"({"max_tokens":4096,"messages":[{"content":"Hi","role":"user"}],"model":"claude-x")";
    // Effort counts only in exact lower case: "HIGH", "Medium" and "" give the same body as no
    // effort. In the Messages style low, medium and high become thinking budgets of 1024, 4000 and
    // 16000 tokens. max_tokens has to exceed the budget, so it stays at 4096 for the first two and
    // becomes 16000 + 4096 = 20096 for high. The Gemini body leaves the effort out. The last case
    // percent-encodes the model name, so its "/" and "?" can neither split the path nor start a
    // query.
    for (
        const auto& c : std::vector<Case>{
            {chat(std::nullopt), "Hi", {chat_path, bearer, chat_hi + "}"}},
            {chat(std::nullopt),
             kSystemPrompt,
             {chat_path, bearer,
              R"({"messages":[{"content":"Be brief","role":"system"},{"content":"Hi","role":"user"}],"model":"gpt-4o"})"}},
            {chat("low"), "Hi", {chat_path, bearer, chat_hi + R"(,"reasoning_effort":"low"})"}},
            {chat("medium"), "Hi", {chat_path, bearer, chat_hi + R"(,"reasoning_effort":"medium"})"}},
            {chat("high"), "Hi", {chat_path, bearer, chat_hi + R"(,"reasoning_effort":"high"})"}},
            {chat("HIGH"), "Hi", {chat_path, bearer, chat_hi + "}"}},
            {chat("Medium"), "Hi", {chat_path, bearer, chat_hi + "}"}},
            {chat(""), "Hi", {chat_path, bearer, chat_hi + "}"}},
            {claude(std::nullopt), "Hi", {"/v1/messages", anthropic, claude_hi + "}"}},
            {claude(std::nullopt), kSystemPrompt, {"/v1/messages", anthropic, claude_hi + R"(,"system":"Be brief"})"}},
            {claude("low"),
             "Hi",
             {"/v1/messages", anthropic, claude_hi + R"(,"thinking":{"budget_tokens":1024,"type":"enabled"}})"}},
            {claude("medium"),
             "Hi",
             {"/v1/messages", anthropic, claude_hi + R"(,"thinking":{"budget_tokens":4000,"type":"enabled"}})"}},
            {claude("high"),
             kSystemPrompt,
             {"/v1/messages", anthropic,
              R"({"max_tokens":20096,"messages":[{"content":"Hi","role":"user"}],"model":"claude-x","system":"Be brief","thinking":{"budget_tokens":16000,"type":"enabled"}})"}},
            {claude("HIGH"), "Hi", {"/v1/messages", anthropic, claude_hi + "}"}},
            {gemini(std::nullopt), "Hi", {gemini_path, google, R"({"contents":[{"parts":[{"text":"Hi"}]}]})"}},
            {gemini(std::nullopt),
             kSystemPrompt,
             {gemini_path, google,
              R"({"contents":[{"parts":[{"text":"Hi"}]}],"systemInstruction":{"parts":[{"text":"Be brief"}]}})"}},
            {gemini("high"), "Hi", {gemini_path, google, R"({"contents":[{"parts":[{"text":"Hi"}]}]})"}},
            {gemini(std::nullopt, "tuned/my model?key=x"),
             "Hi",
             {"/v1beta/models/tuned%2Fmy%20model%3Fkey%3Dx:generateContent", google,
              R"({"contents":[{"parts":[{"text":"Hi"}]}]})"}},
        }) {
        net::HttpClient client;
        // The "-" tells an unset effort from an empty one, and the first six characters of the
        // prompt give "Hi" or "SYSTEM".
        auto label = std::string(display_name(c.p.kind)) + " " + c.p.reasoning_effort.value_or("-") + " " +
                     std::string(c.prompt.substr(0, 6));
        auto answer = complete_with(client, c.p, c.prompt);
        // Fatal, since the next check dereferences the answer.
        ASSERT_TRUE(answer) << label << ": " << answer.error().display();
        EXPECT_EQ(*answer, "Hello from the fake") << label;
        auto got = fake.last_request();
        expect_request(got, c.want, label);
        // Each style carries its key in its own header only.
        EXPECT_EQ(got.query, "") << label;
        // The chat style sends the key as a bearer token, so only there is an authorization header
        // right.
        if (api_style(c.p.kind) != ApiStyle::ChatCompletions) {
            EXPECT_EQ(got.header("authorization"), std::nullopt) << label;
        }
    }
}

// The model name is matched without regard to case: "Gemma-3" is tagged here and "gemma3" in the
// JSON test below. The tag goes in front of the system text when there is one; the JSON test shows
// it in front of the user text for a prompt without markers.
TEST(Completion, GemmaModelsAreTaggedOnlyInTheChatStyle) {
    FakeLlmServer fake;
    net::HttpClient client;
    ASSERT_TRUE(complete_with(client, completion_provider(ProviderKind::Ollama, fake.chat_base(), "", "Gemma-3"),
                              kSystemPrompt));
    // Only the messages matter here, so the body is parsed and one member compared, which leaves
    // the rest of the request free to change.
    EXPECT_EQ(Json::parse(fake.last_request().body)["messages"],
              Json::parse(R"([{"content":"<|think|>Be brief","role":"system"},{"content":"Hi","role":"user"}])"));
    ASSERT_TRUE(
        complete_with(client, completion_provider(ProviderKind::Anthropic, fake.messages_url(), "", "gemma"), "Hi"));
    EXPECT_EQ(Json::parse(fake.last_request().body)["messages"][0]["content"], "Hi");
    ASSERT_TRUE(complete_with(
        client, completion_provider(ProviderKind::GoogleGemini, fake.gemini_base(), "", "gemma-3"), "Hi"));
    EXPECT_EQ(Json::parse(fake.last_request().body)["contents"][0]["parts"][0]["text"], "Hi");
}

// The key can stand in a header or even in the address, so several ways of failing are tried with
// the same key. The errors refused, html and empty are kept until the end for one common check.
TEST(Completion, ReportsFailuresWithoutTheKey) {
    FakeLlmServer fake;
    net::HttpClient client;
    const std::string key = "sk-SECRET-123";
    auto openrouter = completion_provider(ProviderKind::OpenRouter, fake.chat_base(), key, "m");

    fake.set_error(401, "unauthorized");
    auto refused = complete_with(client, openrouter, "Hi");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LlmError::Kind::ApiError);
    // The reply's body becomes the message, behind the provider's display name. display() then
    // adds the prefix of the error kind, which text() below comes without.
    EXPECT_EQ(refused.error().display(), "API Request Failed: API error for OpenRouter: unauthorized");

    // In this charset the byte E9 is é. The body has to be decoded by the charset of its content
    // type, because read as UTF-8 these bytes would be invalid and the accents lost.
    fake.set_error(500, "caf\xe9 ferm\xe9", "text/plain; charset=iso-8859-1");
    EXPECT_EQ(complete_with(client, openrouter, "Hi").error().text(), "API error for OpenRouter: café fermé");

    // Status 200 alone does not make a success: a body that is not JSON counts as a NetworkError.
    // A ParseError is what complete_json_with gives when the answer text inside a good reply does
    // not parse.
    fake.set_error(200, "<html>hello</html>", "text/html");
    auto html = complete_with(client, openrouter, "Hi");
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().kind(), LlmError::Kind::NetworkError);

    // An empty base address (a stored record) cannot be sent.
    auto empty = complete_with(client, completion_provider(ProviderKind::OpenAI, "", key, "m"), "Hi");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), LlmError::Kind::NetworkError);

    // Nothing listens: a network error that names the address but not the key, in any style.
    testing::ClosedPort port;
    // Port 0 cannot be connected to, so without a real port number the cases below would fail for
    // another reason than the one they test.
    ASSERT_NE(port.port(), 0);
    const std::string closed = port.url();
    // The OpenAI case carries the key in the address as well. Its error must still name the
    // server, which is what closed holds, but without the query that contains the key.
    for (auto p : {completion_provider(ProviderKind::GoogleGemini, closed + "/v1beta/models", key, "gemini"),
                   completion_provider(ProviderKind::OpenAI, closed + "/v1?key=" + key, key, "m"),
                   completion_provider(ProviderKind::Anthropic, closed + "/v1/messages", key, "c")}) {
        auto down = complete_with(client, p, "Hi");
        ASSERT_FALSE(down);
        EXPECT_EQ(down.error().kind(), LlmError::Kind::NetworkError);
        EXPECT_NE(down.error().text().find(closed), std::string::npos) << down.error().text();
        EXPECT_EQ(down.error().display().find(key), std::string::npos) << down.error().display();
        // debug() is a form of its own, so a clean display() says nothing about it.
        EXPECT_EQ(down.error().debug().find(key), std::string::npos);
    }
    for (const auto& e : {refused.error(), html.error(), empty.error()}) {
        EXPECT_EQ(e.display().find(key), std::string::npos) << e.display();
    }
}

// A reply that parses as JSON but has no text where the answer belongs gives a success with an
// empty string, even if it is an array or a bare number. A caller that needs text has to test for
// the empty string itself.
TEST(Completion, AnswersWithoutTextAreEmptySuccesses) {
    FakeLlmServer fake;
    net::HttpClient client;
    auto p = completion_provider(ProviderKind::OpenAI, fake.chat_base(), "", "m");
    for (const char* body : {R"({"choices":[]})", R"({"choices":[{"message":{"content":null}}]})", "{}", "[]", "7"}) {
        fake.http().on("POST", "/v1/chat/completions", Reply::json(body));
        auto answer = complete_with(client, p, "Hi");
        ASSERT_TRUE(answer) << body;
        EXPECT_EQ(*answer, "") << body;
    }
}

// "my-server" is not a known provider name, so without a configured address the settings fall back
// on OpenAI's. The call has to be refused there, or a key meant for one server would reach
// another. The error names llm_base_url, the setting that has to be filled in.
TEST(Completion, NeverSendsAKeyToAnAddressBorrowedForAnotherKind) {
    FakeLlmServer fake;
    net::HttpClient client;
    auto borrowed = resolve_from_settings("my-server", "sk-mine", "m", std::nullopt, std::nullopt);
    EXPECT_EQ(borrowed.base_url, "https://api.openai.com/v1");
    auto refused = complete_with(client, borrowed, "Hi");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LlmError::Kind::ApiError);
    EXPECT_NE(refused.error().text().find("llm_base_url"), std::string::npos);
    EXPECT_EQ(refused.error().display().find("sk-mine"), std::string::npos);
    // The JSON call is a second way to the same address, so it has to refuse too.
    EXPECT_FALSE(complete_json_with(client, borrowed, "Hi"));

    // Configured, it is the operator's own address and the key goes there.
    auto configured = resolve_from_settings("my-server", "sk-mine", "m", fake.chat_base(), std::nullopt);
    ASSERT_TRUE(complete_with(client, configured, "Hi"));
    EXPECT_EQ(fake.last_request().header("authorization"), "Bearer sk-mine");
}

// The chat style splits the prompt and adds nothing to ask for JSON. The Messages style sends the
// prompt whole, markers included, with a sentence asking for JSON at its end, and the Gemini style
// sends it whole and sets responseMimeType. "SYSTEM: no marker" has no USER part, so it goes out
// unsplit as the user message, and without the tag that "List" gets from the same model.
TEST(JsonCompletion, SendsTheJsonFormsOfEachStyle) {
    FakeLlmServer fake;
    fake.set_answer(R"({"ok":true})");
    net::HttpClient client;
    struct Case {
        ResolvedProvider p;
        std::string_view prompt;
        std::string body;
    };
    for (
        const auto& c : std::vector<Case>{
            {completion_provider(ProviderKind::OpenAI, fake.chat_base(), "k", "gpt", "low"), kSystemPrompt,
             R"({"messages":[{"content":"Be brief","role":"system"},{"content":"Hi","role":"user"}],"model":"gpt","reasoning_effort":"low"})"},
            {completion_provider(ProviderKind::Ollama, fake.chat_base(), "k", "gemma3"), "List",
             R"({"messages":[{"content":"<|think|>List","role":"user"}],"model":"gemma3"})"},
            {completion_provider(ProviderKind::Ollama, fake.chat_base(), "k", "gemma3"), "SYSTEM: no marker",
             R"({"messages":[{"content":"SYSTEM: no marker","role":"user"}],"model":"gemma3"})"},
            {completion_provider(ProviderKind::AnthropicMessagesAPI, fake.messages_url(), "k", "c", "medium"),
             kSystemPrompt,
             R"({"max_tokens":4096,"messages":[{"content":"SYSTEM: Be brief\n\nUSER: Hi\n\nPlease output valid JSON only.","role":"user"}],"model":"c","thinking":{"budget_tokens":4000,"type":"enabled"}})"},
            {completion_provider(ProviderKind::GoogleGemini, fake.gemini_base(), "k", "g", "high"), kSystemPrompt,
             R"({"contents":[{"parts":[{"text":"SYSTEM: Be brief\n\nUSER: Hi"}]}],"generationConfig":{"responseMimeType":"application/json"}})"},
        }) {
        auto value = complete_json_with(client, c.p, c.prompt);
        ASSERT_TRUE(value) << value.error().display();
        EXPECT_EQ(*value, Json::parse(R"({"ok":true})"));
        EXPECT_EQ(fake.last_request().body, c.body) << c.prompt;
    }
}

// The answer has to be exactly one JSON document. Whitespace around it is accepted, and so is a
// bare scalar, but a code fence or prose before or after it is an error and is not stripped.
TEST(JsonCompletion, ParsesOneDocumentOrFailsWithLineAndColumn) {
    FakeLlmServer fake;
    // A second server, because set_error changes what a fake replies and the first one has to go
    // on answering.
    FakeLlmServer refusing;
    refusing.set_error(401, "denied");
    net::HttpClient client;  // after the fakes: a server stops quickly only once its clients are gone
    auto p = completion_provider(ProviderKind::OpenAI, fake.chat_base(), "k", "m");
    struct Case {
        std::string answer;
        std::optional<Json> want;  // nullopt: a ParseError
        std::string where;         // part of the error text
    };
    for (const auto& c : std::initializer_list<Case>{
             {" \n {\"a\": [1, 2]}\n\t", Json::parse(R"({"a":[1,2]})"), ""},
             {"42", Json(42), ""},
             {"\"text\"", Json("text"), ""},
             {"null", Json(nullptr), ""},
             {"```json\n{\"a\":1}\n```", std::nullopt, "at line 1 column 1"},
             {"Here it is: {\"a\":1}", std::nullopt, "at line 1 column 1"},
             {"{\"a\":1}\nDone.", std::nullopt, "at line 2 column 1"},
             {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
         }) {
        fake.set_answer(c.answer);
        auto got = complete_json_with(client, p, "x");
        // Asks whether a value is expected, not what it is: the answer "null" wants Json(nullptr),
        // which is a present value and takes this branch.
        if (c.want) {
            ASSERT_TRUE(got) << c.answer << ": " << got.error().display();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got) << c.answer;
            EXPECT_EQ(got.error().kind(), LlmError::Kind::ParseError);
            EXPECT_NE(got.error().text().find(c.where), std::string::npos) << c.answer << " => " << got.error().text();
        }
    }
    // No answer at all is a ParseError too, where the plain completion gives the empty text.
    fake.http().on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[]})"));
    EXPECT_EQ(complete_json_with(client, p, "x").error().kind(), LlmError::Kind::ParseError);
    // A thinking block ahead of the text block is passed over.
    fake.http().on("POST", "/v1/messages",
                   Reply::json(R"({"content":[{"type":"thinking","thinking":"..."},{"type":"text","text":"[1]"}]})"));
    auto claude =
        complete_json_with(client, completion_provider(ProviderKind::Anthropic, fake.messages_url(), "k", "c"), "x");
    ASSERT_TRUE(claude);
    EXPECT_EQ(*claude, Json::parse("[1]"));

    // The HTTP status is judged before the text: "denied" is not JSON either, yet the result is
    // the ApiError and not a ParseError.
    EXPECT_EQ(complete_json_with(client, completion_provider(ProviderKind::OpenAI, refusing.chat_base(), "k", "m"), "x")
                  .error()
                  .display(),
              "API Request Failed: API error for OpenAI: denied");
}

}  // namespace
}  // namespace tarvenix::models
