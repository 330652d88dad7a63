/*
 * Lists, saves and deletes vault rows, with the mask standing in for stored values in the list. A
 * save either enciphers the value it was sent or, when it got the mask back, carries over the
 * value already stored under that name, and then writes the whole record.
 */
#include "web/routes/credential_routes.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/secret_mask.h"
#include "config/paths.h"
#include "crypto/vault.h"
#include "db/credentials.h"
#include "web/responses.h"

namespace tarvenix::web {
namespace {

using Json = nlohmann::json;

}  // namespace

Response list_credentials_handler(const AppState&, RouteInput&) {
    auto rows = db::list_credentials();
    if (!rows) return error_answer("Failed to list credentials: " + rows.error().message());
    Json list = Json::array();
    for (const auto& c : *rows) {
        list.push_back(Json{
            {"id", c.id},
            {"name", c.name},
            {"value_encrypted", std::string(SECRET_MASK)},
            {"description", c.description},
            {"permitted_agents", c.permitted_agents},
            {"created_by", c.created_by},
            {"created_at", c.created_at},
            {"last_modified_by", c.last_modified_by},
            {"last_modified_at", c.last_modified_at},
        });
    }
    return Response::from(write_json_answer(Json{{"credentials", std::move(list)}}));
}

Response save_credential_handler(const AppState&, RouteInput& input) {
    // Copied from the request because value_encrypted, which arrives holding the plain value or
    // the mask, is replaced below.
    db::Credential credential = std::get<db::Credential>(input.body);
    if (credential.value_encrypted == SECRET_MASK) {
        auto stored = db::get_credential_by_name(credential.name);
        // A failed read and an unknown name get the same refusal; going on would store the mask
        // itself as the value.
        if (!stored || !*stored) return error_answer("Cannot save masked value for new credential");
        // Reused still enciphered; this works because the lookup was by the name the value is
        // enciphered under.
        credential.value_encrypted = std::move((*stored)->value_encrypted);
    } else {
        auto sealed = crypto::encrypt_secret(config::master_key_path(), credential.value_encrypted, credential.name);
        if (!sealed) return error_answer("Failed to save credential: " + sealed.error().message());
        credential.value_encrypted = std::move(*sealed);
    }
    if (auto saved = db::save_credential(credential); !saved) {
        return error_answer("Failed to save credential: " + saved.error().message());
    }
    return ok_answer();
}

Response delete_credential_handler(const AppState&, RouteInput& input) {
    if (auto deleted = db::delete_credential(input.param("id")); !deleted) {
        return error_answer("Failed to delete credential: " + deleted.error().message());
    }
    return ok_answer();
}

}  // namespace tarvenix::web
