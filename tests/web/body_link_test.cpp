#include "web/body_link.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvenix::web {
namespace {

// "bytes", "too long" or the failure's text.
std::string body_shown(const BodyResult& r) {
    if (r) return *r;
    return r.error().too_long ? "too long" : r.error().text;
}

// What a handler's call with limit `max` gets when it need not read.
std::string known_body(BodyLink& link, std::size_t max) {
    BodyResult out;
    if (link.begin(max, out)) return "a read to make";
    return body_shown(out);
}

TEST(BodyLink, TheBodyIsReadOnceAndLaterCallsSeeItWithinTheirOwnLimits) {
    BodyLink link(false);
    BodyResult out;
    ASSERT_TRUE(link.begin(10, out));
    link.deliver(std::string("hello"));
    link.deliver(std::string("ignored"));
    EXPECT_EQ(body_shown(link.wait()), "hello");
    EXPECT_EQ(known_body(link, 10), "hello");
    EXPECT_EQ(known_body(link, 5), "hello");
    EXPECT_EQ(known_body(link, 4), "too long");
    link.finish();
    EXPECT_EQ(known_body(link, 10), "the request has already been answered");

    BodyLink empty(true);
    EXPECT_EQ(known_body(empty, 0), "");

    BodyLink failed(false);
    ASSERT_TRUE(failed.begin(10, out));
    failed.deliver(std::unexpected(BodyError{false, "connection reset"}));
    EXPECT_EQ(body_shown(failed.wait()), "connection reset");
    EXPECT_EQ(known_body(failed, 10), "connection reset") << "a failed read is not tried again";
}

TEST(BodyLink, ADeliveryDroppedWithoutAResultFailsTheRead) {
    auto link = std::make_shared<BodyLink>(false);
    BodyResult out;
    ASSERT_TRUE(link->begin(10, out));
    { BodyDelivery dropped(link); }
    EXPECT_EQ(body_shown(link->wait()), "connection closed");

    auto delivered = std::make_shared<BodyLink>(false);
    ASSERT_TRUE(delivered->begin(10, out));
    {
        BodyDelivery delivery(delivered);
        delivery(std::string("body"));
    }
    EXPECT_EQ(body_shown(delivered->wait()), "body");
}

// The handler waits on its pool thread while the I/O side reads; a second call and the
// handler's return wait for that read rather than start their own or cut it short.
TEST(BodyLink, CallsThatMeetARunningReadWaitForIt) {
    auto link = std::make_shared<BodyLink>(false);
    BodyResult out;
    ASSERT_TRUE(link->begin(10, out));
    std::string first, second;
    std::thread handler([&] { first = body_shown(link->wait()); });
    std::thread again([&] { second = known_body(*link, 10); });
    std::thread finisher([&] { link->finish(); });
    std::thread io([delivery = std::make_shared<BodyDelivery>(link)] { (*delivery)(std::string("data")); });
    io.join();
    handler.join();
    again.join();
    finisher.join();
    EXPECT_EQ(first, "data");
    EXPECT_TRUE(second == "data" || second == "the request has already been answered") << second;
    EXPECT_EQ(known_body(*link, 10), "the request has already been answered");
}

}  // namespace
}  // namespace tarvenix::web
