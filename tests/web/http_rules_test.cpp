/*
 * Pins down the pure rules of the HTTP layer with tables of input and expected result: when a
 * request head is complete, how a target splits, what of a handler's answer may be sent, and
 * whether the connection stays open. The functions take plain values, so no socket or server is
 * needed.
 */
#include "web/http_rules.h"

#include <gtest/gtest.h>

namespace tarvenix::web {
namespace {

TEST(HttpRules, HeadsAndTargets) {
    struct HeadCase {
        std::string_view bytes;
        bool whole;
    };
    // The blank line ends a head, and a body may follow it. The fourth row lacks just the last
    // line feed and is not yet whole.
    for (auto [bytes, whole] : std::initializer_list<HeadCase>{
             {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
             {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", true},
             {"GET / HTTP/1.1\r\nHost: a\r\n", false},
             {"GET / HTTP/1.1\r\nHost: a\r\n\r", false},
             {"", false},
         }) {
        EXPECT_EQ(holds_whole_head(bytes), whole) << bytes;
    }
    struct TargetCase {
        std::string_view target, path, query;
    };
    // The first question mark splits, so "/a?b?c" gives the query "b?c". Percent escapes stay as
    // they came.
    for (auto [target, path, query] : std::initializer_list<TargetCase>{
             {"/api/skills", "/api/skills", ""},
             {"/api/skills/a%20b?x=1&y=2", "/api/skills/a%20b", "x=1&y=2"},
             {"/?", "/", ""},
             {"/a?b?c", "/a", "b?c"},
             {"*", "*", ""},
         }) {
        auto got = split_target(target);
        EXPECT_EQ(got.path, path) << target;
        EXPECT_EQ(got.query, query) << target;
    }
}

TEST(HttpRules, WhatOfTheHandlersAnswerGoesOut) {
    struct StatusCase {
        int status, sent;
        bool bodiless;
    };
    // Three-digit statuses go out unchanged, even unusual ones such as 999; anything else becomes
    // 500.
    for (auto [status, sent, bodiless] : std::initializer_list<StatusCase>{
             {200, 200, false},
             {101, 101, true},
             {204, 204, true},
             {304, 304, true},
             {404, 404, false},
             {999, 999, false},
             {99, 500, false},
             {1000, 500, false},
             {0, 500, false},
             {-204, 500, false},
         }) {
        EXPECT_EQ(answer_status(status), sent) << status;
        // Asks about the status sent: -204 turns into 500, which may have a body.
        EXPECT_EQ(bodiless_status(answer_status(status)), bodiless) << status;
    }
    struct HeaderCase {
        Header header;
        HeaderUse use;
    };
    // Framing names match in any case. A line break in a value would start a header of its own, so
    // that row is invalid. The NUL row gives its length of 3, as the literal would otherwise end
    // at "a".
    for (const auto& [header, use] : std::initializer_list<HeaderCase>{
             {{"Content-Type", "text/plain"}, HeaderUse::Send},
             {{"X-Empty", ""}, HeaderUse::Send},
             {{"content-length", "5"}, HeaderUse::Framing},
             {{"TRANSFER-ENCODING", "chunked"}, HeaderUse::Framing},
             {{"", "x"}, HeaderUse::Invalid},
             {{"Bad Name", "x"}, HeaderUse::Invalid},
             {{"Location", "/a\r\nSet-Cookie: s=1"}, HeaderUse::Invalid},
             {{"X-Nul", std::string("a\0b", 3)}, HeaderUse::Invalid},
         }) {
        EXPECT_EQ(header_use(header), use) << header.name;
    }
}

TEST(HttpRules, AConnectionIsKeptOnlyWhenNothingSpeaksAgainstIt) {
    struct Case {
        const char* name;
        AnswerFacts facts;
        bool keep;
    };
    // Each row sets the facts that differ from an ordinary answer; designated initializers must
    // follow the order of the fields. An unread body is tolerated up to kDiscardLimit and not one
    // byte beyond. Behind an unanswered 100 Continue a single byte is too much, because the client
    // may never send it. A body read to its end makes the other body facts irrelevant.
    for (const auto& [name, facts, keep] : std::initializer_list<Case>{
             {"an ordinary answer", {}, true},
             {"the client closes", {.client_keeps = false}, false},
             {"a body read failed", {.broken = true}, false},
             {"the handler closes", {.answer_closes = true}, false},
             {"a small body left unread", {.body_done = false, .body_left = kDiscardLimit}, true},
             {"a large body left unread", {.body_done = false, .body_left = kDiscardLimit + 1}, false},
             {"a chunked body left unread", {.body_done = false}, true},
             {"a body awaited behind 100 Continue",
              {.body_done = false, .continue_unanswered = true, .body_left = 1},
              false},
             {"a body read to its end", {.body_done = true, .continue_unanswered = true, .body_left = 1 << 30}, true},
             {"refused in front of the routes", {.admitted = false, .status = 403}, false},
             {"a preflight answered in front of the routes", {.admitted = false, .status = 204}, true},
             {"a route's own refusal", {.admitted = true, .status = 404}, true},
         }) {
        EXPECT_EQ(keeps_connection(facts), keep) << name;
    }
}

}  // namespace
}  // namespace tarvenix::web
