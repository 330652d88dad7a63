// The layers every request passes before the routes: CORS, the network safety checks and
// the password gate. Plain functions over the server's request and answer values.
#pragma once

#include <optional>
#include <string_view>

#include "config/shared_config.h"
#include "web/guess_throttle.h"
#include "web/http.h"

namespace tarvenix::web {

// The one path the messaging platform calls; it carries no credentials and no Origin, and
// the WhatsApp channel verifies it itself.
inline constexpr std::string_view kWhatsAppWebhookPath = "/api/webhook/whatsapp";

inline constexpr std::string_view kNetworkAccessDisabled = "Network access is disabled in settings. Access denied.";

// 127.0.0.0/8, ::1 and IPv4-mapped loopback; the peer as the server gives it.
bool is_loopback_peer(std::string_view peer);

// OPTIONS is a preflight, answered here without asking `next`; every other answer of
// `next` gets the CORS headers added. All answers carry Vary.
Response cors_layer(Request& request, const Handler& next);

// 403 for what the network rules refuse: without a password a peer that is not loopback; a
// Host that is not a local name or an IP literal (DNS rebinding) without a password, and with
// one from a loopback peer; always an Origin that is not the request's own. None when the
// request may go on.
std::optional<Response> refuse_unsafe(const Request& request, bool password_set);

// 401 with a Basic challenge unless the request carries `password` (any user name); none
// when `password` is empty or the credentials match.
std::optional<Response> web_password_gate(const Request& request, std::string_view password);

// The whole front: CORS, then the safety checks, then the password gate (web_password is
// read from `config` for every request; a peer that must wait is answered 429 with
// Retry-After, its credentials unread), then `routes`. Past the password gate without a
// password go the program's own requests (net::own_request_credential, from loopback only)
// and a browser presenting the session cookie ("tarvenix_session_<port of its Host>") that
// came with an answer its password passed: a value made from the password with a key of this
// process, so it ends with a changed password or a restart. Neither waits for a guesser on
// the same address.
Handler guarded(config::SharedConfigPtr config, Handler routes, GuessThrottle throttle = {});

}  // namespace tarvenix::web
