/*
 * Pins down which JSON bodies and query strings are accepted as request records, and the text a
 * client gets when one is refused. Bodies go through extract_json_body and are reduced by outcome
 * to "ok" or the status and message, so whole tables can be compared as strings. Queries go
 * through extract_query, where small lambdas turn either the parsed fields or the error into a
 * string. Since clients see these messages, renaming a record or changing its fields shows up
 * here.
 */
#include "web/requests.h"

#include <gtest/gtest.h>

#include "db/custom_tools.h"
#include "web/body.h"

namespace tarvenix::web {
namespace {

// "ok" or the rejection's status and text.
template <typename T>
std::string outcome(std::string_view body) {
    // The content type is fixed to JSON, so a rejection comes from the body itself and not from
    // its header.
    auto r = extract_json_body<T>(std::string_view("application/json"), body);
    if (r) return "ok";
    return std::to_string(r.error().status) + " " + r.error().body;
}

TEST(Requests, EveryRecordHasItsNameAndFieldCount) {
    struct Case {
        std::string got, want;
    };
    // The tag carries the record type as a value, so the lambda can deduce T without constructing
    // a record. An array is read field by field in order, so an empty one fails on its length, and
    // that message names the record and its field count.
    auto empty = [](auto tag) {
        using T = typename decltype(tag)::type;
        std::string body = outcome<T>("[]");
        // Cuts the text from "expected " up to the position at its end. Both marks must be
        // present: if "[]" were accepted, outcome would be "ok", the first find would give npos
        // and substr would throw.
        return body.substr(body.find("expected "), body.find(" at line") - body.find("expected "));
    };
    // The counts include fields that may be left out. ChatRequest has 3 although a body with just
    // message and agent is accepted, and UserProfilePayload has 2 although profile_json alone is
    // enough.
    for (const auto& [got, want] : std::initializer_list<Case>{
             {empty(std::type_identity<ChatRequest>{}), "expected struct ChatRequest with 3 elements"},
             {empty(std::type_identity<ModelsRequest>{}), "expected struct ModelsRequest with 3 elements"},
             {empty(std::type_identity<ApprovalRequest>{}), "expected struct ApprovalRequest with 3 elements"},
             {empty(std::type_identity<AddMemoryRequest>{}), "expected struct AddMemoryRequest with 1 element"},
             {empty(std::type_identity<UpdatePersonaRequest>{}), "expected struct UpdatePersonaRequest with 1 element"},
             {empty(std::type_identity<ForceRunHeartbeatRequest>{}),
              "expected struct ForceRunHeartbeatRequest with 1 element"},
             {empty(std::type_identity<CreateReminderRequest>{}),
              "expected struct CreateReminderRequest with 3 elements"},
             {empty(std::type_identity<CreateAgentRequest>{}), "expected struct CreateAgentRequest with 4 elements"},
             {empty(std::type_identity<SaveAgentSkillsPayload>{}),
              "expected struct SaveAgentSkillsPayload with 1 element"},
             {empty(std::type_identity<db::Skill>{}), "expected struct Skill with 4 elements"},
             {empty(std::type_identity<db::Credential>{}), "expected struct Credential with 9 elements"},
             {empty(std::type_identity<db::CustomTool>{}), "expected struct CustomTool with 7 elements"},
             {empty(std::type_identity<SaveLlmProviderRequest>{}),
              "expected struct SaveLlmProviderRequest with 9 elements"},
             {empty(std::type_identity<SaveChannelRequest>{}), "expected struct SaveChannelRequest with 6 elements"},
             {empty(std::type_identity<UserProfilePayload>{}), "expected struct UserProfilePayload with 2 elements"},
         }) {
        EXPECT_EQ(got, want);
    }
}

TEST(Requests, FieldsTypesAndRequiredKeys) {
    // Holds the status as well, so a case built on it also requires 422 and not another code.
    const std::string deser = "422 Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string got;
        std::string want;  // "ok", or what the text starts with after the status and prefix
    };
    // The cases fix several rules. A key the record does not know is ignored even when repeated,
    // while a known one given twice is refused, even if the first value was null. Integer fields
    // take neither 1.0 nor "5" nor true. 2147483648 is one past the largest i32, so it is an
    // invalid value rather than an invalid type. A wrong value is reported with its path, such as
    // config.heartbeat.enabled or skill_ids[2], where the index counts from 0; missing and
    // duplicate keys are shown without one.
    for (
        const auto& [got, want] : std::initializer_list<Case>{
            {outcome<ChatRequest>(R"({"message":"m","agent":"a","session_id":null})"), "ok"},
            {outcome<ChatRequest>(R"(["hi","Alpha",null])"), "ok"},
            {outcome<ChatRequest>(R"({"agent":"a"})"), deser + "missing field `message`"},
            {outcome<ChatRequest>(R"({"message":1})"), deser + "message: invalid type: integer `1`, expected a string"},
            {outcome<ChatRequest>(R"({"message":"m","agent":"a","session_id":null,"session_id":"x"})"),
             deser + "duplicate field `session_id`"},
            {outcome<ChatRequest>(R"({"x":1,"x":2,"message":"m","agent":"a"})"), "ok"},
            {outcome<ModelsRequest>(R"({"llm_base_url":"u","llm_api_key":"k"})"), "ok"},
            {outcome<ApprovalRequest>(R"({"approved":true})"), deser + "missing field `always`"},
            {outcome<ApprovalRequest>(R"({"approved":"yes","always":false})"),
             deser + "approved: invalid type: string \"yes\", expected a boolean"},
            {outcome<CreateReminderRequest>(R"({"agent_name":"a","content":"c","due_at":1.0})"),
             deser + "due_at: invalid type: floating point `1.0`, expected i64"},
            {outcome<CreateReminderRequest>(R"({"agent_name":"a","content":"c","due_at":"5"})"),
             deser + "due_at: invalid type: string \"5\", expected i64"},
            {outcome<SaveLlmProviderRequest>(
                 R"({"name":"n","driver":"d","base_url":"b","model":"m","temperature":1,"thinking":0,"api_key":"k","is_default":0})"),
             "ok"},
            {outcome<SaveLlmProviderRequest>(
                 R"({"name":"n","driver":"d","base_url":"b","model":"m","temperature":1,"thinking":true,"api_key":"k","is_default":0})"),
             deser + "thinking: invalid type: boolean `true`, expected i32"},
            {outcome<SaveLlmProviderRequest>(
                 R"({"name":"n","driver":"d","base_url":"b","model":"m","temperature":1,"thinking":0,"api_key":"k","is_default":2147483648})"),
             deser + "is_default: invalid value: integer `2147483648`, expected i32"},
            {outcome<SaveLlmProviderRequest>(
                 R"({"name":"n","driver":"d","base_url":"b","model":"m","temperature":1,"thinking":0,"is_default":0})"),
             deser + "missing field `api_key`"},
            {outcome<db::Credential>(
                 R"({"id":"i","name":"n","value_encrypted":"v","description":"d","permitted_agents":[],"created_by":"c","created_at":1,"last_modified_by":"l","last_modified_at":2})"),
             deser + "permitted_agents: invalid type: sequence, expected a string"},
            {outcome<db::CustomTool>(
                 R"({"id":"i","name":"n","description":"d","parameters_json":"{}","script_path":"s","created_by":"c","is_enabled":true})"),
             deser + "is_enabled: invalid type: boolean `true`, expected i32"},
            {outcome<db::Skill>(R"({"id":"i","name":"n","description":"d","content":"c"})"), "ok"},
            {outcome<SaveAgentSkillsPayload>(R"({"skill_ids":[]})"), "ok"},
            {outcome<SaveAgentSkillsPayload>(R"({"skill_ids":"a"})"),
             deser + "skill_ids: invalid type: string \"a\", expected a sequence"},
            {outcome<SaveAgentSkillsPayload>(R"({"skill_ids":["a","b",3]})"),
             deser + "skill_ids[2]: invalid type: integer `3`, expected a string"},
            {outcome<SaveChannelRequest>(R"({"id":"i","name":"n","channel_type":"telegram","config_json":"{}"})"),
             "ok"},
            {outcome<SaveChannelRequest>(R"({"id":"i","name":"n","channel_type":"telegram"})"),
             deser + "missing field `config_json`"},
            {outcome<UserProfilePayload>(R"({"profile_json":"{}"})"), "ok"},
            {outcome<CreateAgentRequest>(
                 R"({"name":"n","role":"r","tone":"t","config":{"llm_provider":"p","llm_api_key":"k","llm_model":"m","search_provider":"s","search_api_key":"","heartbeat":{"enabled":1}}})"),
             deser + "config.heartbeat.enabled: invalid type: integer `1`, expected a boolean"},
            {outcome<ForceRunHeartbeatRequest>(R"({"agent_name":"Alpha"})"), "ok"},
        }) {
        if (want == "ok") {
            EXPECT_EQ(got, "ok");
        } else {
            // Compares the beginning only, because the message goes on with the line and column,
            // which the cases leave out. EXPECT_TRUE would print just "false", so both strings are
            // added to the failure text.
            EXPECT_TRUE(got.starts_with(want)) << got << "\nwant: " << want;
        }
    }
}

TEST(Requests, Queries) {
    auto episodes = [](std::string_view q) -> std::string {
        auto r = extract_query<EpisodesQuery>(q);
        if (!r) return r.error().body;
        // The brackets keep an empty value apart from an absent one: session_id= gives "[]", while
        // no key at all gives "none".
        return r->session_id ? "[" + *r->session_id + "]" : "none";
    };
    EXPECT_EQ(episodes(""), "none");
    EXPECT_EQ(episodes("other=1"), "none");
    EXPECT_EQ(episodes("session_id="), "[]");
    // Percent escapes in a value are decoded, so %20 arrives as a space.
    EXPECT_EQ(episodes("session_id=telegram_1%202"), "[telegram_1 2]");
    // A repeated key is refused rather than settled in favour of the first or last value.
    EXPECT_EQ(episodes("session_id=a&session_id=b"),
              "Failed to deserialize query string: duplicate field `session_id`");

    // The three keys carry a "hub." prefix in the query that the record's members lack, so the
    // error messages must name the key as the client sent it.
    auto verify = [](std::string_view q) -> std::string {
        auto r = extract_query<WhatsAppVerifyQuery>(q);
        if (!r) return r.error().body;
        return r->mode + "/" + r->challenge + "/" + r->verify_token;
    };
    EXPECT_EQ(verify("hub.mode=subscribe&hub.challenge=c&hub.verify_token=t"), "subscribe/c/t");
    EXPECT_EQ(verify("hub.mode=subscribe&hub.challenge=c"),
              "Failed to deserialize query string: missing field `hub.verify_token`");
    // Both hub.mode and hub.verify_token are missing here; the message names hub.mode alone.
    EXPECT_EQ(verify("hub.challenge=c"), "Failed to deserialize query string: missing field `hub.mode`");
}

}  // namespace
}  // namespace tarvenix::web
