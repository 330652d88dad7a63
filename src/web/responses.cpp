/*
 * Binds the API's answer records to their JSON keys and builds the short text answers the handlers
 * return. Each json_fields overload is picked by its Tag type and pairs a key string with a member
 * pointer, so renaming a member leaves the key clients see unchanged. The answer helpers serialize
 * through write_json_answer and convert the result with Response::from.
 */
#include "web/responses.h"

#include <nlohmann/json.hpp>

#include "web/body.h"

namespace tarvenix::web {

using json::field;
using json::Fields;
using json::Tag;

Fields<StatusResponse> json_fields(Tag<StatusResponse>) {
    return {"StatusResponse", {field("status", &StatusResponse::status)}};
}

Fields<StatusIdResponse> json_fields(Tag<StatusIdResponse>) {
    return {"StatusIdResponse", {field("status", &StatusIdResponse::status), field("id", &StatusIdResponse::id)}};
}

Fields<ModelsResponse> json_fields(Tag<ModelsResponse>) {
    return {"ModelsResponse", {field("models", &ModelsResponse::models)}};
}

Fields<AgentsResponse> json_fields(Tag<AgentsResponse>) {
    return {"AgentsResponse", {field("agents", &AgentsResponse::agents)}};
}

Fields<MemoriesResponse> json_fields(Tag<MemoriesResponse>) {
    return {"MemoriesResponse", {field("memories", &MemoriesResponse::memories)}};
}

Fields<UpdateCheckResponse> json_fields(Tag<UpdateCheckResponse>) {
    using R = UpdateCheckResponse;
    return {"UpdateCheckResponse",
            {field("success", &R::success), field("current_version", &R::current_version),
             field("latest_version", &R::latest_version), field("update_available", &R::update_available),
             field("download_url", &R::download_url), field("changelog", &R::changelog), field("error", &R::error)}};
}

Response status_answer(std::string text, int status) {
    return Response::from(write_json_answer(StatusResponse{std::move(text)}, status));
}

Response ok_answer() { return status_answer("ok"); }

// The double braces give nlohmann::json one key-value pair, hence an object such as
// {"error":"text"} and not an array.
Response error_answer(std::string text, int status) {
    return Response::from(write_json_answer(nlohmann::json{{"error", std::move(text)}}, status));
}

}  // namespace tarvenix::web
