// The records the HTTP API answers with, with their JSON descriptors: written by
// write_json_answer in declaration order, every key present, an absent value as null.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "memory/memory_file.h"
#include "memory/memory_store.h"
#include "web/http.h"

namespace tarvenix::web {

// The one-key answer of many handlers, for success and failure alike.
struct StatusResponse {
    std::string status;
};

// The answer of the memory-adding routes; no id when nothing was stored.
struct StatusIdResponse {
    std::string status;
    std::optional<std::string> id;
};

struct ModelsResponse {
    std::vector<std::string> models;
};

struct AgentsResponse {
    std::vector<std::string> agents;
};

struct MemoriesResponse {
    std::vector<memory::MemoryEntry> memories;
};

// File name to text; sorted, which clients do not rely on.
struct PersonaFilesResponse {
    std::map<std::string, std::string> files;
};

struct UpdateCheckResponse {
    bool success = false;
    std::string current_version;
    std::string latest_version;  // empty when success is false
    bool update_available = false;
    std::string download_url;
    std::string changelog;
    std::optional<std::string> error;  // set exactly when success is false
};

json::Fields<StatusResponse> json_fields(json::Tag<StatusResponse>);

// {"status": text} with that HTTP status.
Response status_answer(std::string text, int status = 200);
// {"status": "ok"}.
Response ok_answer();
// {"error": text} with that HTTP status.
Response error_answer(std::string text, int status = 200);
json::Fields<StatusIdResponse> json_fields(json::Tag<StatusIdResponse>);
json::Fields<ModelsResponse> json_fields(json::Tag<ModelsResponse>);
json::Fields<AgentsResponse> json_fields(json::Tag<AgentsResponse>);
json::Fields<MemoriesResponse> json_fields(json::Tag<MemoriesResponse>);
json::Fields<UpdateCheckResponse> json_fields(json::Tag<UpdateCheckResponse>);

}  // namespace tarvenix::web

// A map is written only, so this answer is written by hand rather than through descriptors.
template <>
struct tarvenix::json::Value<tarvenix::web::PersonaFilesResponse> {
    static void write(Writer& w, const web::PersonaFilesResponse& v) {
        w.begin_object();
        w.key("files");
        Value<std::map<std::string, std::string>>::write(w, v.files);
        w.end_object();
    }
};
