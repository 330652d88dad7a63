/*
 * Checks how an input is validated against a tool's JSON schema, with each case reduced by outcome
 * to one comparable string. A schema that cannot be prepared gives an error, which is kept apart
 * from a list of violations in the input. The cases cover reference loops, patterns and formats on
 * very long text, and prepared schemas shared between threads. Violations come innermost first,
 * followed by the item or property that contains them.
 */
#include "tools/schema_check.h"

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;

// "ok", the violations joined by " | ", or "error: " and why the schema cannot be prepared.
std::string outcome(const Json& schema, const Json& input) {
    auto violations = schema_violations(schema, input);
    if (!violations) return "error: " + violations.error().message();
    if (violations->empty()) return "ok";
    std::string out;
    for (const auto& v : *violations) out += (out.empty() ? "" : " | ") + v;
    return out;
}

// The schema is kept as text and parsed for each case; want is in the form that outcome returns.
struct Case {
    std::string schema;
    Json input;
    std::string want;
};

void expect_outcomes(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Some inputs hold 50000 characters, so a failure message shows only the first 80.
        std::string shown = c.input.dump();
        EXPECT_EQ(outcome(Json::parse(c.schema), c.input), c.want) << c.schema << " with " << shown.substr(0, 80);
    }
}

TEST(SchemaViolations, ReferencesThatOnlyLeadToReferencesAreRefusedWhileRecursionWorks) {
    // The reference back to the root is allowed because each step goes one level deeper into the
    // input, so checking ends when the input does. A loop of bare references uses up no input and
    // would never end.
    const std::string tree = R"({"type":"object","required":["name"],"properties":{"name":{"type":"string"},
        "children":{"type":"array","items":{"$ref":"#"}}}})";
    const std::string chain = R"({"$ref":"#/definitions/a","definitions":{"a":{"$ref":"#/definitions/b"},
        "b":{"type":"string"}}})";
    // The second and third inputs are an empty object and an empty array, so checking them would
    // never follow the looping references: the refusal comes from the schema alone. A trailing
    // slash does not hide a loop either, as the '#/definitions/x/' case shows. The chain from a to
    // b passes because it ends at a real schema.
    expect_outcomes({
        {R"({"$ref":"#"})", 1, "error: JSON reference '#' is part of a loop that never reaches a schema"},
        {R"({"properties":{"a":{"$ref":"#/properties/b"},"b":{"$ref":"#/properties/a"}}})", Json::object(),
         "error: JSON reference '#/properties/a' is part of a loop that never reaches a schema"},
        {R"({"items":{"$ref":"#/definitions/x"},"definitions":{"x":{"$ref":"#/definitions/x/"}}})", Json::array(),
         "error: JSON reference '#/definitions/x/' is part of a loop that never reaches a schema"},
        {tree, Json{{"name", "a"}, {"children", {{{"name", "b"}, {"children", Json::array()}}}}}, "ok"},
        {tree, Json{{"name", "a"}, {"children", {Json::object()}}},
         "Missing required property 'name'. | Failed to validate item #0 in array. | "
         "Failed to validate against schema associated with property name 'children'."},
        {chain, "x", "ok"},
        {chain, 5, "Value type not permitted by 'type' constraint."},
        {R"({"$ref":"http://example.com/s.json"})", 1, "error: Fetching of remote JSON References not enabled."},
        // valijson would resolve it one recursion per step.
        {Json{{"$ref", "#" + std::string(100000, '/') + "x"}}.dump(), 1,
         "error: JSON reference longer than 4096 bytes"},
    });
}

TEST(SchemaViolations, PatternsAndFormatsCheckLongTextWithinLimits) {
    // Here '$' means the true end of the text, so "abc" with a line break after it does not match.
    const std::string word = R"({"pattern":"^[a-z]+$"})";
    const std::string no_match = "Failed to match regex specified by 'pattern' constraint.";
    const std::string date = R"({"format":"date"})";
    // Three limits show here. Forty a's can be split among the groups of ^(a+)+$ in 2^39 ways, so
    // the match is cut off and reported as a violation. A property name of 50000 bytes is refused
    // under 'patternProperties', yet passes a 'pattern' under 'propertyNames'. Dates are checked
    // against the length of the month, so 30 February and 31 April fail. Values that are not
    // strings pass both keywords, and so does text under the format "email".
    expect_outcomes({
        {word, std::string(50000, 'a'), "ok"},
        {word, std::string(50000, 'a') + "1", no_match},
        {word, "abc\n", no_match},
        {R"({"pattern":"b"})", "abc", "ok"},
        {R"({"pattern":"^a$"})", 5, "ok"},
        {R"({"pattern":"(x"})", "x",
         "Failed to match regex specified by 'pattern' constraint: cannot compile it: U_REGEX_MISMATCHED_PAREN at "
         "offset 2."},
        {R"({"pattern":"^(a+)+$"})", std::string(40, 'a') + "b",
         "Failed to match regex specified by 'pattern' constraint: the match took too long."},
        // A property named like the keyword stays a property.
        {R"({"properties":{"pattern":{"pattern":"^x"}}})", Json{{"pattern", "y"}},
         no_match + " | Failed to validate against schema associated with property name 'pattern'."},
        {R"j({"(pattern)":"^x$"})j", "y", "ok"},  // an author's own member of that name is no keyword
        {R"({"propertyNames":{"pattern":"^[a-z]+$"}})", Json{{std::string(50000, 'a'), 1}}, "ok"},
        {R"({"patternProperties":{"^a":{"type":"string"}}})", Json{{"ab", 1}},
         "Value type not permitted by 'type' constraint. | Failed to validate against schema associated with "
         "pattern '^a'."},
        {R"({"patternProperties":{"^a+$":{}}})", Json{{std::string(50000, 'a'), 1}},
         "Property name of 50000 bytes is too long to match against 'patternProperties'."},
        {date, "2024-01-31", "ok"},
        {date, std::string(50000, '1') + "-01-01", "ok"},
        {date, "2024-02-30", "String should be a valid date"},
        {date, "2024-04-31", "String should be a valid date"},
        {date, "2024-13-01", "String should be a valid date"},
        {date, 5, "ok"},
        {R"({"format":"date-time"})", "2024-07-18T16:52:45.5+02:00", "ok"},
        {R"({"format":"date-time"})", "2024-09-31T16:52:45Z", "String should be a valid date-time"},
        {R"({"format":"time"})", "24:00:00Z", "String should be a valid time"},
        {R"({"format":"email"})", "anything", "ok"},
        {R"({"format":""})", "x", "error: Expected a string value for 'format' constraint."},
    });
}

// A prepared schema is kept and shared: threads checking at once, and a schema checked again
// after others, must each get the answer a fresh preparation gives.
TEST(SchemaViolations, SharedPreparedSchemasGiveEachCheckItsOwnAnswer) {
    const Json schema = Json::parse(R"({"type":"object","required":["when"],
        "properties":{"when":{"format":"date"},"name":{"pattern":"^[a-z]+$"}}})");
    // The three inputs give three different answers, so a result leaking from one check into
    // another would show.
    const std::vector<std::pair<Json, std::string>> inputs = {
        {Json{{"when", "2024-01-31"}, {"name", "abc"}}, "ok"},
        {Json{{"when", "2024-02-30"}},
         "String should be a valid date | Failed to validate against schema associated "
         "with property name 'when'."},
        {Json{{"name", "abc"}}, "Missing required property 'when'."},
    };
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized while they run. Each thread appends only to
    // its own element, so no lock is needed, and the results are read after the joins.
    std::vector<std::vector<std::string>> seen(4);
    for (size_t t = 0; t < seen.size(); ++t) {
        // t is captured by value because the loop changes it while earlier threads are running.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                for (const auto& [input, want] : inputs) seen[t].push_back(outcome(schema, input));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& outcomes : seen) {
        // Each thread went through the inputs in order, 50 times over, so the result at index 4
        // belongs to input 1, as 4 % 3 is 1.
        for (size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i], inputs[i % inputs.size()].second);
    }
    // Puts a different schema in between, then asks the first one again.
    EXPECT_EQ(outcome(Json::parse(R"({"type":"string"})"), 5), "Value type not permitted by 'type' constraint.");
    EXPECT_EQ(outcome(schema, Json{{"when", "2024-01-31"}}), "ok");
}

}  // namespace
}  // namespace tarvenix::tools
