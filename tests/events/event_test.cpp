/*
 * Pins down the two text forms of an event, the JSON from serialize() and the debug text from
 * debug_form(), and checks that a copied event shares nothing with its source. The forms are
 * compared byte for byte through a table, so member order, spacing and escapes all count. A change
 * to either writer has to be matched in the table's expected strings.
 */
#include "events/event.h"

#include <gtest/gtest.h>

namespace tarvenix::events {
namespace {

using Json = nlohmann::json;

TEST(Event, JsonAndDebugFormsOfEveryVariant) {
    // One event with both expected texts, so that a row shows where the two forms escape the same
    // content differently.
    struct Case {
        Event event;
        std::string json_form;
        std::string debug_form;
    };
    // Rows with a session id, such as "web_default", expect it in neither form. In the control
    // character row the length 12 counts bytes: seven up to the d, then \x01, \x7F and the three
    // bytes of U+200B; the NUL is appended separately because a plain literal would end there.
    // JSON leaves \x7F and U+200B as they are, while the debug form escapes both. In the
    // credential row a ten-character output becomes eight bullets, and the input stays readable.
    // The byte \xFF becomes U+FFFD, written EF BF BD, in both forms.
    const Case cases[] = {
        {Event{Event::TaskStart{"Alpha", "Executing tool: shell"}, "web_default"},
         R"({"TaskStart":{"agent":"Alpha","task":"Executing tool: shell"}})",
         R"(TaskStart { agent: "Alpha", task: "Executing tool: shell" })"},
        // Quotes and line feeds escaped, non-ASCII written as itself.
        {Event{Event::TaskProgress{"Alpha", "say \"hi\"\n\xF0\x9F\xA4\x96"}},
         "{\"TaskProgress\":{\"agent\":\"Alpha\",\"chunk\":\"say \\\"hi\\\"\\n\xF0\x9F\xA4\x96\"}}",
         "TaskProgress { agent: \"Alpha\", chunk: \"say \\\"hi\\\"\\n\xF0\x9F\xA4\x96\" }"},
        // The embedded input is sorted while the event's own members keep their order.
        {Event{Event::ToolExecuted{"Alpha", "calculator", Json::parse(R"({"b":1,"a":[true,null,"x",2.5]})"),
                                   "line one\nline two"}},
         R"({"ToolExecuted":{"agent":"Alpha","tool":"calculator","input":{"a":[true,null,"x",2.5],"b":1},"output":"line one\nline two"}})",
         R"(ToolExecuted { agent: "Alpha", tool: "calculator", input: Object {"a": Array [Bool(true), Null, String("x"), Number(2.5)], "b": Number(1)}, output: "line one\nline two" })"},
        {Event{Event::ApprovalNeeded{"Alpha", "Agent 'Alpha' wants to run plan using tool 'shell':\n1. ls", "id-1"}},
         R"({"ApprovalNeeded":{"agent":"Alpha","context":"Agent 'Alpha' wants to run plan using tool 'shell':\n1. ls","id":"id-1"}})",
         R"(ApprovalNeeded { agent: "Alpha", context: "Agent 'Alpha' wants to run plan using tool 'shell':\n1. ls", id: "id-1" })"},
        {Event{Event::Error{"Alpha", "Plan rejected by user."}, "telegram_42"},
         R"({"Error":{"agent":"Alpha","error":"Plan rejected by user."}})",
         R"(Error { agent: "Alpha", error: "Plan rejected by user." })"},
        // Control characters: short escapes where they exist, else \u00xx (JSON) or \u{x} (debug).
        {Event{Event::TaskEnd{"Alpha", std::string("a\tb\rc\\d\x01\x7F\xE2\x80\x8B", 12) + std::string(1, '\0')}},
         "{\"TaskEnd\":{\"agent\":\"Alpha\",\"result\":\"a\\tb\\rc\\\\d\\u0001\x7F\xE2\x80\x8B\\u0000\"}}",
         R"(TaskEnd { agent: "Alpha", result: "a\tb\rc\\d\u{1}\u{7f}\u{200b}\0" })"},
        {Event{Event::Custom{"Agent", "custom_event", Json::object()}},
         R"({"Custom":{"agent":"Agent","event_name":"custom_event","payload":{}}})",
         R"(Custom { agent: "Agent", event_name: "custom_event", payload: Object {} })"},
        {Event{Event::Custom{"Agent", "e", Json()}}, R"({"Custom":{"agent":"Agent","event_name":"e","payload":null}})",
         R"(Custom { agent: "Agent", event_name: "e", payload: Null })"},
        {Event{Event::Custom{"Agent", "e", Json::parse(R"({"z":{"y":[],"x":"q\"t"},"k":false})")}},
         R"({"Custom":{"agent":"Agent","event_name":"e","payload":{"k":false,"z":{"x":"q\"t","y":[]}}}})",
         R"(Custom { agent: "Agent", event_name: "e", payload: Object {"k": Bool(false), "z": Object {"x": String("q\"t"), "y": Array []}} })"},
        // A deciphered credential is never written out.
        {Event{Event::ToolExecuted{"Alpha", "retrieve_credential", Json{{"name", "GITHUB_TOKEN"}}, "ghp_secret"}},
         "{\"ToolExecuted\":{\"agent\":\"Alpha\",\"tool\":\"retrieve_credential\",\"input\":{\"name\":\"GITHUB_"
         "TOKEN\"},\"output\":\"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\"}}",
         "ToolExecuted { agent: \"Alpha\", tool: \"retrieve_credential\", input: Object {\"name\": "
         "String(\"GITHUB_TOKEN\")}, output: \"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\" }"},
        // Invalid UTF-8 is replaced, never thrown.
        {Event{Event::TaskEnd{"Alpha", "bad \xFF!"}},
         "{\"TaskEnd\":{\"agent\":\"Alpha\",\"result\":\"bad \xEF\xBF\xBD!\"}}",
         "TaskEnd { agent: \"Alpha\", result: \"bad \xEF\xBF\xBD!\" }"},
    };
    // The checks do not stop the loop, so one run reports every row that differs.
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.serialize(), c.json_form);
        EXPECT_EQ(c.event.debug_form(), c.debug_form);
    }
}

// Changes the copy's payload from 1 to 2 and expects the original to keep 1. A payload shared
// between copies would let one receiver of an event alter what another sees.
TEST(Event, CopiesAreDeepAndKeepTheSession) {
    Event original{Event::Custom{"Agent", "e", Json{{"k", 1}}}, "whatsapp_1"};
    Event copy = original;
    // std::get returns a reference into the copy's variant, so this writes to the copied event
    // itself.
    std::get<Event::Custom>(copy.value).payload["k"] = 2;
    EXPECT_EQ(std::get<Event::Custom>(original.value).payload["k"], 1);
    // The session id is kept beside the variant and not in it, so it is checked separately from
    // the payload.
    EXPECT_EQ(copy.session_id, "whatsapp_1");
    EXPECT_EQ(copy.agent(), "Agent");
    EXPECT_EQ(copy.variant_name(), "Custom");
}

}  // namespace
}  // namespace tarvenix::events
