// The records the HTTP API reads from request bodies and query strings, with their JSON
// descriptors. Plain data: checks of content belong to the handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config_json.h"
#include "db/credentials.h"
#include "db/custom_tools.h"
#include "db/skills.h"
#include "json/record.h"

namespace tarvenix::web {

struct ChatRequest {
    std::string message;
    std::string agent;
    std::optional<std::string> session_id;
};

struct ModelsRequest {
    std::string llm_base_url;
    std::string llm_api_key;  // or SECRET_MASK: the stored key of provider_name
    std::optional<std::string> provider_name;
};

struct ApprovalRequest {
    bool approved = false;
    bool always = false;
    std::optional<std::string> id;  // the ApprovalNeeded event's; without it, whatever is pending
};

struct AddMemoryRequest {
    std::string content;
};

struct UpdatePersonaRequest {
    std::string content;
};

struct ForceRunHeartbeatRequest {
    std::string agent_name;
};

struct CreateReminderRequest {
    std::string agent_name;
    std::string content;
    std::int64_t due_at = 0;  // Unix seconds
};

struct CreateAgentRequest {
    std::string name;
    std::string role;
    std::string tone;
    config::Config config;
};

struct SaveAgentSkillsPayload {
    std::vector<std::string> skill_ids;
};

struct SaveLlmProviderRequest {
    std::string name;
    std::string driver;
    std::string base_url;
    std::string model;
    double temperature = 0.0;
    std::int32_t thinking = 0;
    std::optional<std::int32_t> max_tokens;
    std::string api_key;  // or SECRET_MASK: keep the stored key
    std::int32_t is_default = 0;
};

struct SaveChannelRequest {
    std::string id;
    std::string name;
    std::string channel_type;
    std::string config_json;
    std::optional<std::string> assigned_agent;
    std::optional<std::string> api_token;  // or SECRET_MASK: keep the stored token
};

struct UserProfilePayload {
    std::string profile_json;
    std::optional<std::string> summary;
};

struct EpisodesQuery {
    std::optional<std::string> session_id;
};

struct WhatsAppVerifyQuery {
    std::string mode;
    std::string challenge;
    std::string verify_token;
};

json::Fields<ChatRequest> json_fields(json::Tag<ChatRequest>);
json::Fields<ModelsRequest> json_fields(json::Tag<ModelsRequest>);
json::Fields<ApprovalRequest> json_fields(json::Tag<ApprovalRequest>);
json::Fields<AddMemoryRequest> json_fields(json::Tag<AddMemoryRequest>);
json::Fields<UpdatePersonaRequest> json_fields(json::Tag<UpdatePersonaRequest>);
json::Fields<ForceRunHeartbeatRequest> json_fields(json::Tag<ForceRunHeartbeatRequest>);
json::Fields<CreateReminderRequest> json_fields(json::Tag<CreateReminderRequest>);
json::Fields<CreateAgentRequest> json_fields(json::Tag<CreateAgentRequest>);
json::Fields<SaveAgentSkillsPayload> json_fields(json::Tag<SaveAgentSkillsPayload>);
json::Fields<SaveLlmProviderRequest> json_fields(json::Tag<SaveLlmProviderRequest>);
json::Fields<SaveChannelRequest> json_fields(json::Tag<SaveChannelRequest>);
json::Fields<UserProfilePayload> json_fields(json::Tag<UserProfilePayload>);
json::Fields<EpisodesQuery> json_fields(json::Tag<EpisodesQuery>);
json::Fields<WhatsAppVerifyQuery> json_fields(json::Tag<WhatsAppVerifyQuery>);

}  // namespace tarvenix::web

// The database rows that routes take as bodies; found by argument-dependent lookup through
// json::Tag, so they live in the reader's namespace.
namespace tarvenix::json {

Fields<db::Skill> json_fields(Tag<db::Skill>);
Fields<db::Credential> json_fields(Tag<db::Credential>);
Fields<db::CustomTool> json_fields(Tag<db::CustomTool>);

}  // namespace tarvenix::json
