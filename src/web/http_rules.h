// The server's HTTP/1.1 rules that need no socket: where a head ends, how a target splits,
// which of a handler's headers go out, and whether a connection is kept after an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "web/http.h"

namespace tarvenix::web {

// Whether `bytes`, the start of a request, hold its whole head.
bool holds_whole_head(std::string_view bytes);

struct Target {
    std::string_view path;   // up to the first "?"
    std::string_view query;  // after it, without it
};
Target split_target(std::string_view target);

// The status an answer is sent with: the handler's, or 500 when it is not three digits.
int answer_status(int status);
// Whether an answer of `status` goes without a body and its length.
bool bodiless_status(int status);

enum class HeaderUse {
    Send,
    Framing,  // Content-Length or Transfer-Encoding: the server sets the framing itself
    Invalid,  // its name or value could split the answer
};
HeaderUse header_use(const Header& header);

// What decides whether a connection serves another request after an answer.
struct AnswerFacts {
    bool client_keeps = true;                // the request's version and Connection header keep it alive
    bool broken = false;                     // a body read on the connection failed
    bool answer_closes = false;              // the handler's Connection header holds "close"
    bool body_done = true;                   // the request's body is read to its end
    bool continue_unanswered = false;        // the client waits for "100 Continue", which was not sent
    std::optional<std::uint64_t> body_left;  // bytes of the body not yet read, when known
    bool admitted = true;                    // Response::admitted
    int status = 200;
};

// An unread body up to this size is read and dropped to keep the connection; a larger one
// costs more than a new connection.
inline constexpr std::size_t kDiscardLimit = 64 * 1024;

bool keeps_connection(const AnswerFacts& facts);

}  // namespace tarvenix::web
