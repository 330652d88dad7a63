/*
 * Pure decisions on values the server passes in: no state is kept and nothing is read or written.
 */
#include "web/http_rules.h"

#include "common/ascii.h"
#include "common/http_syntax.h"

namespace tarvenix::web {

bool holds_whole_head(std::string_view bytes) { return bytes.find("\r\n\r\n") != std::string_view::npos; }

Target split_target(std::string_view target) {
    auto question = target.find('?');
    if (question == std::string_view::npos) return {target, {}};
    // Only the first "?" splits: "/a?b?c" gives the path "/a" and the query "b?c". Both are views
    // into `target`, which must outlive them.
    return {target.substr(0, question), target.substr(question + 1)};
}

int answer_status(int status) { return status < 100 || status > 999 ? 500 : status; }

bool bodiless_status(int status) { return status / 100 == 1 || status == 204 || status == 304; }

HeaderUse header_use(const Header& header) {
    // Framing is tested first, so such a header is reported as Framing even when its value is
    // malformed.
    if (ascii::iequals(header.name, "Content-Length") || ascii::iequals(header.name, "Transfer-Encoding")) {
        return HeaderUse::Framing;
    }
    if (!http_syntax::is_token(header.name) || !http_syntax::is_header_value(header.value)) return HeaderUse::Invalid;
    return HeaderUse::Send;
}

bool keeps_connection(const AnswerFacts& facts) {
    if (!facts.client_keeps || facts.broken || facts.answer_closes) return false;
    if (!facts.body_done) {
        // A client that waits for "100 Continue" may never send the body it announced.
        if (facts.continue_unanswered) return false;
        // With 65536 bytes left the connection may stay, with 65537 it closes. An unknown
        // remainder passes this test.
        if (facts.body_left && *facts.body_left > kDiscardLimit) return false;
    }
    // Refused in front of the routes: nothing more for this connection.
    return facts.admitted || facts.status < 400;
}

}  // namespace tarvenix::web
