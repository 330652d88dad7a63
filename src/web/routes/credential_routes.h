// The credential vault's routes: the list (values always masked), saving one credential
// (its value enciphered under its name; the mask keeps the stored value) and deleting one.
#pragma once

#include "web/router.h"

namespace tarvenix::web {

// GET /api/credentials: {"credentials": [...]}, each object's keys sorted, "value_encrypted"
// the mask: neither the plain nor the enciphered value leaves the server.
Response list_credentials_handler(const AppState& state, RouteInput& input);

// POST /api/credentials: the request's fields as sent, its plain value enciphered; the mask
// takes the stored value of the credential of the same name.
Response save_credential_handler(const AppState& state, RouteInput& input);

// DELETE /api/credentials/:id.
Response delete_credential_handler(const AppState& state, RouteInput& input);

}  // namespace tarvenix::web
