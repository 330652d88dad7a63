/*
 * Checks how request bodies, query strings and path parameters become typed values or a Rejection,
 * and how values become JSON answers. Small records described by json_fields serve as targets.
 * extract_json_body is called with ready text, or with a reader that is handed the byte limit; the
 * content type is judged before the body is read, and size or transport errors come before JSON
 * errors. Texts are compared whole, so their wording and column numbers are part of what the tests
 * hold fixed.
 */
#include "web/body.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvenix::web {
namespace {

using namespace json;

// The optional member may be missing from a body, while the two plain strings are required:
// {"message":"hi"} fails for want of agent.
struct Chat {
    std::string message;
    std::string agent;
    std::optional<std::string> session_id;
};
// The name given here is the one quoted in error texts. The order of the fields matters too: an
// array body fills them by position, and write_json_answer writes them in this order.
Fields<Chat> json_fields(Tag<Chat>) {
    return {"ChatRequest",
            {field("message", &Chat::message), field("agent", &Chat::agent), field("session_id", &Chat::session_id)}};
}

// With its one field optional, even an empty query string is a valid record.
struct Episodes {
    std::optional<std::string> session_id;
};
Fields<Episodes> json_fields(Tag<Episodes>) { return {"EpisodesQuery", {field("session_id", &Episodes::session_id)}}; }

struct Verify {
    std::string mode, challenge, token;
};
// The keys hold dots, so they differ from the member names, and errors quote the key. When several
// are missing, the first in this order is reported: hub.challenge alone fails on hub.mode, not on
// hub.verify_token.
Fields<Verify> json_fields(Tag<Verify>) {
    return {"WhatsAppVerifyQuery",
            {field("hub.mode", &Verify::mode), field("hub.challenge", &Verify::challenge),
             field("hub.verify_token", &Verify::token)}};
}

constexpr std::string_view kJson = "application/json";

// Folds success and refusal into one line of text, so a table can compare either with a plain
// string. The session is left out of it.
std::string outcome(const std::expected<Chat, Rejection>& r) {
    if (r) return "200 " + r->message + "/" + r->agent;
    return std::to_string(r.error().status) + " " + r.error().body;
}

TEST(Body, WorkedExamples) {
    struct Case {
        std::string_view body;
        std::string_view want;
    };
    // Malformed text or a number out of range is a 400; JSON that parses but does not fit the
    // record is a 422. Columns count from 1 and point at the character that settled the matter: in
    // {"message":"hi"} the closing brace is the 16th. Text after a complete object is not looked
    // at, but a fourth array element is refused at its opening quote, column 20, because the
    // record has only 3 fields.
    for (auto [body, want] : std::initializer_list<Case>{
             {"", "400 Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
             {R"({"message":"hi"})",
              "422 Failed to deserialize the JSON body into the target type: missing field `agent` at line 1 column "
              "16"},
             {R"({"message":5,"agent":"Alpha"})",
              "422 Failed to deserialize the JSON body into the target type: message: invalid type: integer `5`, "
              "expected a string at line 1 column 12"},
             {R"({"message":"hi","agent":"Alpha"}garbage)", "200 hi/Alpha"},
             {R"("hi")",
              "422 Failed to deserialize the JSON body into the target type: invalid type: string \"hi\", expected "
              "struct ChatRequest at line 1 column 4"},
             {R"(["hi","Alpha",null,"x"])",
              "400 Failed to parse the request body as JSON: trailing characters at line 1 column 20"},
             {R"(["hi","Alpha"])",
              "422 Failed to deserialize the JSON body into the target type: invalid length 2, expected struct "
              "ChatRequest with 3 elements at line 1 column 14"},
             {R"({"message":1e999})",
              "400 Failed to parse the request body as JSON: message: number out of range at line 1 column 16"},
         }) {
        EXPECT_EQ(outcome(extract_json_body<Chat>(kJson, body)), want) << body;
    }
}

TEST(Body, ContentTypeMustBeJson) {
    struct Case {
        std::optional<std::string_view> header;
        bool passes;
    };
    // Letter case, well-formed parameters and trailing white space do not matter, and a +json
    // suffix counts as JSON. The suffix has to end the subtype, so json+xml fails, and one
    // malformed parameter spoils the whole header.
    for (auto [header, passes] : std::initializer_list<Case>{
             {"application/json", true},
             {"Application/JSON", true},
             {"application/json; charset=utf-8", true},
             {"application/json;charset=\"utf-8\";q=1", true},
             {"application/vnd.api+json", true},
             {"application/json\t", true},
             {std::nullopt, false},
             {"", false},
             {"text/json", false},
             {"application/x-json", false},
             {"application/json+xml", false},
             {"application/", false},
             {"application/json; charset", false},
             {"application/json; charset=\xC3\xA9", false},  // a byte above 0x7E
         }) {
        // The body is valid for Chat, so a refusal can come only from the header.
        auto got = extract_json_body<Chat>(header, R"({"message":"m","agent":"a"})");
        EXPECT_EQ(got.has_value(), passes) << header.value_or("(none)");
        if (!passes) {
            EXPECT_EQ(got.error().status, 415);
            EXPECT_EQ(got.error().body, "Expected request with `Content-Type: application/json`");
        }
    }
    EXPECT_EQ(Rejection::kContentType, "text/plain; charset=utf-8");
}

TEST(Body, ContentTypeIsRefusedBeforeTheBodyIsRead) {
    bool read = false;
    // This reader would return more than the limit. Had it run, the flag would be set and the
    // answer could have been a 413 rather than the 415.
    auto got = extract_json_body<Chat>(std::nullopt, [&](std::size_t) -> std::expected<std::string, BodyError> {
        read = true;
        return std::string(kMaxBodyBytes + 10, ' ');
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 415);
    EXPECT_FALSE(read);
}

TEST(Body, LimitIsTwoMebibytes) {
    std::string head = R"({"message":")", tail = R"(","agent":"A"})";
    // Head and tail take 12 and 14 bytes, so 2,097,126 fill bytes bring the body to exactly 2 *
    // 1024 * 1024, which must still pass.
    std::string body = head + std::string(kMaxBodyBytes - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(body.size(), 2'097'152u);
    EXPECT_TRUE(extract_json_body<Chat>(kJson, body));
    // JSON allows white space at the end, so this one byte can only be refused for its size.
    body += ' ';
    auto refused = extract_json_body<Chat>(kJson, body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(outcome(refused), "413 Failed to buffer the request body: length limit exceeded");

    // A source that reads a byte past the limit, or says so itself.
    std::size_t asked = 0;
    // The reader is told the limit itself, yet returns one byte more. The length is therefore
    // checked again on what comes back.
    auto over = extract_json_body<Chat>(kJson, [&](std::size_t max) -> std::expected<std::string, BodyError> {
        asked = max;
        return body;
    });
    EXPECT_EQ(asked, kMaxBodyBytes);
    EXPECT_EQ(outcome(over), "413 Failed to buffer the request body: length limit exceeded");
    auto told = extract_json_body<Chat>(kJson, [](std::size_t) -> std::expected<std::string, BodyError> {
        // The flag alone decides the 413; the empty text is not used in the answer.
        return std::unexpected(BodyError{true, {}});
    });
    EXPECT_EQ(outcome(told), "413 Failed to buffer the request body: length limit exceeded");
}

TEST(Body, BrokenTransportIsA400WithItsText) {
    auto got = extract_json_body<Chat>(kJson, [](std::size_t) -> std::expected<std::string, BodyError> {
        return std::unexpected(BodyError{false, "connection reset"});
    });
    EXPECT_EQ(outcome(got), "400 Failed to buffer the request body: connection reset");
}

TEST(Body, AnyJsonValueNeverAnswers422) {
    // Gives n opening and n closing brackets, an array nested n deep. 127 levels parse; with 128
    // the error names column 128, where the opening bracket one level too deep stands.
    auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(extract_json_body<nlohmann::json>(kJson, deep(127)));
    auto refused = extract_json_body<nlohmann::json>(kJson, deep(128));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().body,
              "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 128");
    auto value = extract_json_body<nlohmann::json>(kJson, R"("just text" and more)");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "just text");
}

TEST(Body, QueryRecords) {
    struct Case {
        std::string_view query;
        std::string_view want;  // the session, "(none)", or the rejection
    };
    // Unknown keys and empty pieces are skipped, and a key without "=" has an empty value. A plus
    // sign becomes a space and %2F a slash, while the invalid escape %zz stays as written. A
    // repeated key is an error; neither value wins.
    for (auto [query, want] : std::initializer_list<Case>{
             {"", "(none)"},
             {"other=1&&x", "(none)"},
             {"session_id=", ""},
             {"session_id", ""},
             {"session_id=a%20b+c%2F%zz", "a b c/%zz"},
             {"session_id=a&session_id=b", "400 Failed to deserialize query string: duplicate field `session_id`"},
         }) {
        auto got = extract_query<Episodes>(query);
        // An absent session shows as "(none)" and an empty one as "", so the two cannot be
        // confused.
        std::string text =
            !got ? std::to_string(got.error().status) + " " + got.error().body : got->session_id.value_or("(none)");
        EXPECT_EQ(text, want) << query;
    }
    auto verify = extract_query<Verify>("hub.mode=subscribe&hub.challenge=42&hub.verify_token=t");
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify->challenge, "42");
    EXPECT_EQ(extract_query<Verify>("hub.mode=subscribe&hub.challenge=42").error().body,
              "Failed to deserialize query string: missing field `hub.verify_token`");
    EXPECT_EQ(extract_query<Verify>("hub.challenge=42").error().body,
              "Failed to deserialize query string: missing field `hub.mode`");
}

TEST(Body, PathParametersAreDecodedAndMustBeUtf8) {
    // Unlike in a query, a plus sign in a path stays a plus sign.
    EXPECT_EQ(decode_path_param("name", "a%2Fb%20c+d").value(), "a/b c+d");
    // The byte FF cannot occur in UTF-8. The first argument is what the error text quotes.
    auto bad = decode_path_param("agent_name", "x%FF");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400);
    EXPECT_EQ(bad.error().body, "Invalid URL: Invalid UTF-8 in `agent_name`");
}

TEST(Body, AnswersAreCompactJson) {
    // nlohmann::json keeps object keys sorted, so the order of assignment is lost in the text. NaN
    // has no JSON form and is written as null, and 1.0 keeps its fraction.
    nlohmann::json built;
    built["status"] = "ok";
    built["error"] = nullptr;
    built["cost"] = std::nan("");
    built["ratio"] = 1.0;
    Answer a = write_json_answer(built);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(Answer::kContentType, "application/json");
    EXPECT_EQ(a.body, R"({"cost":null,"error":null,"ratio":1.0,"status":"ok"})");
    // A record keeps the order of its json_fields instead, and an empty optional is written as
    // null rather than left out.
    Answer record = write_json_answer(Chat{"m", "a", std::nullopt}, 201);
    EXPECT_EQ(record.status, 201);
    EXPECT_EQ(record.body, R"({"message":"m","agent":"a","session_id":null})");
}

}  // namespace
}  // namespace tarvenix::web
