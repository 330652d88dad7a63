/*
 * Table tests for the text and JSON work on both sides of a model call: a prompt is split and
 * tagged, a request is built from it, and text is picked out of a whole reply or one streamed
 * event. Literals in the rows give many of the expected values; for the one-pass readers and the
 * hand-written chat body the reference is a nlohmann tree built from the same input. The tests
 * share no state, so a row can be added on its own.
 */
#include "models/request_forms.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

namespace tarvenix::models {
namespace {

using Json = nlohmann::json;

// A split needs the exact head "SYSTEM: " with its blank and, later on, the marker "\n\nUSER: ".
// If either is missing, the whole prompt becomes the user text, head included, and system stays
// unset, which is not the same as empty. "SYSTEM: a\n\nUSER: b\n\nUSER: c" gives "a" and
// "b\n\nUSER: c".
TEST(SplitPrompt, SplitsAtTheFirstMarkerOnlyAfterAnExactHead) {
    struct Case {
        std::string_view prompt;
        std::optional<std::string> system;
        std::string user;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"SYSTEM: Be brief\n\nUSER: Hi", "Be brief", "Hi"},
             {"SYSTEM: Be brief", std::nullopt, "SYSTEM: Be brief"},
             {"system: Be brief\n\nUSER: Hi", std::nullopt, "system: Be brief\n\nUSER: Hi"},
             {"SYSTEM:Be brief\n\nUSER: Hi", std::nullopt, "SYSTEM:Be brief\n\nUSER: Hi"},
             {"SYSTEM: a\n\nUSER: b\n\nUSER: c", "a", "b\n\nUSER: c"},
             {"SYSTEM: \n\nUSER: ", "", ""},
             {"", std::nullopt, ""},
             {"Hi\n\nUSER: there", std::nullopt, "Hi\n\nUSER: there"},
             {"SYSTEM:  two blanks \n\nUSER:  kept ", " two blanks ", " kept "},
         }) {
        auto got = split_prompt(c.prompt);
        EXPECT_EQ(got.system, c.system) << c.prompt;
        EXPECT_EQ(got.user, c.user) << c.prompt;
    }
}

// The model name is matched on "gemma" without regard to letter case. The tag goes in front of the
// system text if there is one, even an empty one, and otherwise in front of the user text. A tag
// already inside that text prevents a second, but only in its exact spelling, so "<|THINK|>" still
// gets one.
TEST(ThinkTag, TagsGemmaModelsOnce) {
    struct Case {
        std::string_view model;
        SplitPrompt in;
        SplitPrompt want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"Gemma-3", {"sys", "u"}, {"<|think|>sys", "u"}},
             {"gemma3:4b", {std::nullopt, "u"}, {std::nullopt, "<|think|>u"}},
             {"GEMMA", {"", "u"}, {"<|think|>", "u"}},
             {"gemma", {"has <|think|> inside", "u"}, {"has <|think|> inside", "u"}},
             {"gemma", {std::nullopt, "x<|think|>"}, {std::nullopt, "x<|think|>"}},
             {"gemma", {std::nullopt, "<|THINK|>"}, {std::nullopt, "<|think|><|THINK|>"}},
             {"llama3", {"sys", "u"}, {"sys", "u"}},
         }) {
        SplitPrompt p = c.in;
        add_think_tag(c.model, p);
        EXPECT_EQ(p.system, c.want.system) << c.model;
        EXPECT_EQ(p.user, c.want.user) << c.model;
    }
}

// A path that breaks, through a missing key, an empty array or a wrong type, gives empty text and
// no exception. Messages takes the first block whose text is a string, so {"text":7} is passed
// over for "second", while GenerateContent takes the first part and ignores "more".
TEST(ExtractAnswer, FollowsEachStylesPathAndGivesEmptyTextOtherwise) {
    struct Case {
        ApiStyle style;
        std::string_view reply;
        std::string want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {ApiStyle::ChatCompletions, R"({"choices":[{"message":{"content":" Hi "}}]})", " Hi "},
             {ApiStyle::ChatCompletions, R"({"choices":[]})", ""},
             {ApiStyle::ChatCompletions, R"({"choices":[{"message":{"content":null}}]})", ""},
             {ApiStyle::ChatCompletions, R"({"choices":{"0":{"message":{"content":"x"}}}})", ""},
             {ApiStyle::ChatCompletions, R"({"choices":[{"message":{"content":42}}]})", ""},
             {ApiStyle::ChatCompletions, R"([1,2])", ""},
             {ApiStyle::Messages, R"({"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Hi"}]})",
              "Hi"},
             {ApiStyle::Messages, R"({"content":[{"text":7},{"text":"second"}]})", "second"},
             {ApiStyle::Messages, R"({"content":[]})", ""},
             {ApiStyle::Messages, R"({"content":"Hi"})", ""},
             {ApiStyle::GenerateContent, R"({"candidates":[{"content":{"parts":[{"text":"Hi"},{"text":"more"}]}}]})",
              "Hi"},
             {ApiStyle::GenerateContent, R"({"candidates":[{"content":{"parts":[]}}]})", ""},
             {ApiStyle::GenerateContent, R"({"promptFeedback":{"blockReason":"SAFETY"}})", ""},
         }) {
        EXPECT_EQ(extract_answer(c.style, Json::parse(c.reply)), c.want) << c.reply;
    }
}

// Role events, finish events and error objects all give an empty piece. In the Messages style the
// outer type counts too: a message_delta gives nothing even with a text in its delta.
TEST(ExtractPiece, TakesOnlyTextDeltas) {
    struct Case {
        ApiStyle style;
        std::string_view event;
        std::string want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {ApiStyle::ChatCompletions, R"({"choices":[{"delta":{"content":"Hel"}}]})", "Hel"},
             {ApiStyle::ChatCompletions, R"({"choices":[{"delta":{"role":"assistant"}}]})", ""},
             {ApiStyle::ChatCompletions, R"({"choices":[{"delta":{"content":null},"finish_reason":"stop"}]})", ""},
             {ApiStyle::ChatCompletions, R"({"error":{"message":"overloaded"}})", ""},
             {ApiStyle::Messages, R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}})", "lo"},
             {ApiStyle::Messages, R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}})",
              ""},
             {ApiStyle::Messages,
              R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":"s"}})", ""},
             {ApiStyle::Messages, R"({"type":"message_delta","delta":{"text":"not a block"}})", ""},
             {ApiStyle::GenerateContent, R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}]})", "a"},
             {ApiStyle::GenerateContent, R"({"candidates":[{"content":{"parts":[{"inlineData":{}}]}}]})", ""},
         }) {
        EXPECT_EQ(extract_piece(c.style, Json::parse(c.event)), c.want) << c.event;
    }
}

// The one-pass reading finds what the tree finds in every text the tree takes, but for the
// forms it leaves to the tree, and never takes a text that the tree refuses.
TEST(ReadAnswerAndPiece, FindWhatTheTreeFindsAndRefuseWhatItRefuses) {
    struct Case {
        std::string_view text;
        // Set for a text that the tree accepts but the one-pass reader hands back unread, such as
        // one that starts with a byte order mark.
        bool left_to_tree = false;
    };
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    const std::string deep_member = R"({"x":)" + deep + R"(,"choices":[{"delta":{"content":"d"}}]})";
    for (const auto& c : std::initializer_list<Case>{
             {R"({"choices":[{"delta":{"content":"Hel"},"message":{"content":"Hi"}}]})"},
             {R"( {"id":"1","choices":[{"delta":{"role":"assistant","content":"a\"b\\c\u00e9\ud83d\ude00"}}]} )"},
             {R"({"choices":[{"delta":{"content":"first"}}],"choices":[{"delta":{"content":"later"}}]})"},
             {R"({"choices":[{"delta":{"content":"x","content":7}}]})"},
             {R"({"choices":[{"delta":{"content":null}},{"delta":{"content":"second"}}]})"},
             {R"({"choices":[]})"},
             {R"({"choices":{"0":{"delta":{"content":"x"}}}})"},
             {R"({"choices":[{"delta":"content"}]})"},
             {R"([{"choices":[]}])"},
             {R"("text")"},
             {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}]})"},
             {R"({"choices":[{"delta":{"content":"x"}}],"n":1e400})"},
             {R"({"choices":[{"delta":{"content":"x"}}],"n":-0.5e-400,"m":123456789012345678901234567890})"},
             {deep_member},
             {"\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"bom\"}}]}", true},
             {R"({"choices":[{"delta":{"content":"x"}}]} x)"},
             {R"({"choices":[{"delta":{"content":"\ud800"}}]})"},
             {R"({"choices":[{"delta":{"content":"x"}}],"s":"\udc00"})"},
             {"{\"choices\":[{\"delta\":{\"content\":\"x\"}}],\"s\":\"\xff\"}"},
             {"{\"choices\":[{\"delta\":{\"content\":\"x\"}}],\"s\":\"\x01\"}"},
             {R"({"choices":[{"delta":{"content":"x"}},]})"},
             {""},
         }) {
        // With exceptions off, a refused text comes back as a discarded value, which decides what
        // the row expects. 1e400 overflows a double and is refused, while -0.5e-400 underflows to
        // zero and passes. For a repeated key the tree keeps the later value, so the reader has to
        // give "later" and not "first".
        Json tree = Json::parse(c.text, nullptr, false);
        // No row has both "choices" and "candidates", so at least one style finds nothing in it.
        // The reader must then return a set but empty string, because an unset result means a text
        // refused or left to the tree.
        for (ApiStyle style : {ApiStyle::ChatCompletions, ApiStyle::GenerateContent}) {
            for (bool piece : {true, false}) {
                auto read = piece ? read_piece(style, c.text) : read_answer(style, c.text);
                if (tree.is_discarded()) {
                    // The fault may come after the content, as in the row with " x" behind a
                    // complete object. The reader therefore cannot return at the first match but
                    // has to check the text to its end.
                    EXPECT_FALSE(read) << c.text;
                } else if (c.left_to_tree) {
                    EXPECT_FALSE(read) << c.text;
                } else {
                    ASSERT_TRUE(read) << c.text;
                    EXPECT_EQ(*read, piece ? extract_piece(style, tree) : extract_answer(style, tree)) << c.text;
                }
            }
        }
    }
}

TEST(BuildRequest, KeepsEmptyKeysAndBaseAddressesUntrimmed) {
    ResolvedProvider p{ProviderKind::OpenAI, "", "http://h/v1/", "m", std::nullopt, false};
    auto req = build_request(p, "Hi", RequestMode::Plain);
    EXPECT_EQ(req.url, "http://h/v1//chat/completions");
    EXPECT_EQ(req.headers, (net::Headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer "}}));
    EXPECT_EQ(req.method, "POST");
}

// The chat body is written without a tree; every text must come out as the tree's dump writes
// it: escapes, characters left as they are, bytes that are not UTF-8, the keys' order.
TEST(BuildRequest, ChatBodyIsTheSortedTreesDump) {
    // Builds the expected body independently. Json keeps object keys sorted, so the dump has
    // messages, model, reasoning_effort, stream in that order, and the hand-written body has to
    // follow it.
    auto tree = [](const ResolvedProvider& p, std::string_view prompt, RequestMode mode) {
        SplitPrompt split = split_prompt(prompt);
        // In Json mode a prompt with the head but no marker gets no tag. With a Gemma model,
        // "SYSTEM: no marker" thus goes out unchanged there, but with the tag in front in the
        // other two modes.
        if (!(mode == RequestMode::Json && !split.system && prompt.starts_with("SYSTEM: "))) {
            add_think_tag(p.model, split);
        }
        Json messages = Json::array();
        if (split.system) messages.push_back({{"role", "system"}, {"content", *split.system}});
        messages.push_back({{"role", "user"}, {"content", split.user}});
        Json body = {{"model", p.model}, {"messages", messages}};
        // Streaming leaves the reasoning effort out altogether. In the other modes only the exact
        // values "low" and "high" are sent, so "HIGH" is dropped.
        if (mode == RequestMode::Stream) {
            body["stream"] = true;
        } else if (p.reasoning_effort == "low" || p.reasoning_effort == "high") {
            body["reasoning_effort"] = *p.reasoning_effort;
        }
        // Non-ASCII characters stay as they are, and bytes that are not valid UTF-8 turn into
        // U+FFFD; the default handler would throw on them.
        return body.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    // The nul prompt is built with its length, 12, because construction from the literal alone
    // would stop at the zero byte.
    const std::vector<std::string> prompts = {
        "Hi",
        "SYSTEM: Be \"brief\"\n\nUSER: a\\b/c\t\x01\x1f\x7f caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "SYSTEM: no marker",
        std::string("nul \0 inside", 12),
        "bad \xff byte, cut \xe2\x82 and lone \x80\x80 continuation",
        "SYSTEM: sys \xc3\n\nUSER: user \xed\xa0\x80 surrogate",
    };
    // Three models, four efforts, six prompts and three modes make 216 bodies. The odd model names
    // test the escaping outside the prompt.
    for (const auto& model : {std::string("gpt-4o"), std::string("Gemma-3 \xc3\xa9"), std::string("m\xfe")}) {
        for (const auto& effort : {std::optional<std::string>(), std::optional<std::string>("low"),
                                   std::optional<std::string>("high"), std::optional<std::string>("HIGH")}) {
            ResolvedProvider p{ProviderKind::OpenAI, "k", "http://h/v1", model, effort, false};
            for (const auto& prompt : prompts) {
                for (auto mode : {RequestMode::Plain, RequestMode::Json, RequestMode::Stream}) {
                    EXPECT_EQ(build_request(p, prompt, mode).body, tree(p, prompt, mode))
                        << model << " " << effort.value_or("-") << " " << static_cast<int>(mode) << " " << prompt;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tarvenix::models
