/*
 * Ties the key names of the HTTP API to the members of the request records. Each json_fields()
 * overload returns a record's name and a list of pairs, a key and a pointer to the member it
 * belongs to. The Tag argument carries no data; it only selects the overload by type. The
 * functions hold no state and check no content, so a new member takes part only once it is listed
 * here as well as declared in its struct.
 */
#include "web/requests.h"

namespace tarvenix::web {

using json::field;
using json::Fields;
using json::Tag;

// The key is a string of its own, apart from the member's name: renaming the member leaves the API
// as it is, while changing the string changes what clients must send.
Fields<ChatRequest> json_fields(Tag<ChatRequest>) {
    return {"ChatRequest",
            {field("message", &ChatRequest::message), field("agent", &ChatRequest::agent),
             field("session_id", &ChatRequest::session_id)}};
}

Fields<ModelsRequest> json_fields(Tag<ModelsRequest>) {
    return {"ModelsRequest",
            {field("llm_base_url", &ModelsRequest::llm_base_url), field("llm_api_key", &ModelsRequest::llm_api_key),
             field("provider_name", &ModelsRequest::provider_name)}};
}

// Both flags start out false in the record, so a freshly made ApprovalRequest approves nothing,
// neither once nor always.
Fields<ApprovalRequest> json_fields(Tag<ApprovalRequest>) {
    return {"ApprovalRequest",
            {field("approved", &ApprovalRequest::approved), field("always", &ApprovalRequest::always),
             field("id", &ApprovalRequest::id)}};
}

Fields<AddMemoryRequest> json_fields(Tag<AddMemoryRequest>) {
    return {"AddMemoryRequest", {field("content", &AddMemoryRequest::content)}};
}

Fields<UpdatePersonaRequest> json_fields(Tag<UpdatePersonaRequest>) {
    return {"UpdatePersonaRequest", {field("content", &UpdatePersonaRequest::content)}};
}

Fields<ForceRunHeartbeatRequest> json_fields(Tag<ForceRunHeartbeatRequest>) {
    return {"ForceRunHeartbeatRequest", {field("agent_name", &ForceRunHeartbeatRequest::agent_name)}};
}

// due_at is a 64-bit count of Unix seconds, so a client sends a number such as 1700000000, not a
// date text.
Fields<CreateReminderRequest> json_fields(Tag<CreateReminderRequest>) {
    return {"CreateReminderRequest",
            {field("agent_name", &CreateReminderRequest::agent_name), field("content", &CreateReminderRequest::content),
             field("due_at", &CreateReminderRequest::due_at)}};
}

// config is a whole config::Config, a nested record, unlike config_json of SaveChannelRequest,
// which is a string.
Fields<CreateAgentRequest> json_fields(Tag<CreateAgentRequest>) {
    return {"CreateAgentRequest",
            {field("name", &CreateAgentRequest::name), field("role", &CreateAgentRequest::role),
             field("tone", &CreateAgentRequest::tone), field("config", &CreateAgentRequest::config)}};
}

Fields<SaveAgentSkillsPayload> json_fields(Tag<SaveAgentSkillsPayload>) {
    return {"SaveAgentSkillsPayload", {field("skill_ids", &SaveAgentSkillsPayload::skill_ids)}};
}

// is_default and thinking are 32-bit integers in the record, not booleans, and max_tokens is
// optional, so that "not given" stays distinct from 0.
Fields<SaveLlmProviderRequest> json_fields(Tag<SaveLlmProviderRequest>) {
    using R = SaveLlmProviderRequest;
    return {"SaveLlmProviderRequest",
            {field("name", &R::name), field("driver", &R::driver), field("base_url", &R::base_url),
             field("model", &R::model), field("temperature", &R::temperature), field("thinking", &R::thinking),
             field("max_tokens", &R::max_tokens), field("api_key", &R::api_key), field("is_default", &R::is_default)}};
}

Fields<SaveChannelRequest> json_fields(Tag<SaveChannelRequest>) {
    using R = SaveChannelRequest;
    return {"SaveChannelRequest",
            {field("id", &R::id), field("name", &R::name), field("channel_type", &R::channel_type),
             field("config_json", &R::config_json), field("assigned_agent", &R::assigned_agent),
             field("api_token", &R::api_token)}};
}

// profile_json is a string member: the profile travels as text inside the payload, not as a nested
// object.
Fields<UserProfilePayload> json_fields(Tag<UserProfilePayload>) {
    return {"UserProfilePayload",
            {field("profile_json", &UserProfilePayload::profile_json), field("summary", &UserProfilePayload::summary)}};
}

Fields<EpisodesQuery> json_fields(Tag<EpisodesQuery>) {
    return {"EpisodesQuery", {field("session_id", &EpisodesQuery::session_id)}};
}

// The dots are part of the keys, which WhatsApp's webhook verification sends as "hub.mode" and so
// on. They name no nested object, and since a C++ member cannot hold a dot, key and member differ
// here.
Fields<WhatsAppVerifyQuery> json_fields(Tag<WhatsAppVerifyQuery>) {
    using R = WhatsAppVerifyQuery;
    return {"WhatsAppVerifyQuery",
            {field("hub.mode", &R::mode), field("hub.challenge", &R::challenge),
             field("hub.verify_token", &R::verify_token)}};
}

}  // namespace tarvenix::web

namespace tarvenix::json {

Fields<db::Skill> json_fields(Tag<db::Skill>) {
    using R = db::Skill;
    return {"Skill",
            {field("id", &R::id), field("name", &R::name), field("description", &R::description),
             field("content", &R::content)}};
}

// The created and last-modified members are listed like the rest, so they belong to the record's
// JSON form as much as its name does.
Fields<db::Credential> json_fields(Tag<db::Credential>) {
    using R = db::Credential;
    return {"Credential",
            {field("id", &R::id), field("name", &R::name), field("value_encrypted", &R::value_encrypted),
             field("description", &R::description), field("permitted_agents", &R::permitted_agents),
             field("created_by", &R::created_by), field("created_at", &R::created_at),
             field("last_modified_by", &R::last_modified_by), field("last_modified_at", &R::last_modified_at)}};
}

Fields<db::CustomTool> json_fields(Tag<db::CustomTool>) {
    using R = db::CustomTool;
    return {"CustomTool",
            {field("id", &R::id), field("name", &R::name), field("description", &R::description),
             field("parameters_json", &R::parameters_json), field("script_path", &R::script_path),
             field("created_by", &R::created_by), field("is_enabled", &R::is_enabled)}};
}

}  // namespace tarvenix::json
