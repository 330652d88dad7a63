/*
 * Checks that a blocking approval request is published as an event and released by a reply from
 * another thread. The fixture's callback copies events from the bus into a channel; a test starts
 * a request on its own thread, takes the event from the channel, then calls respond() and reads
 * the future. Taking the event before replying matters: respond() without an id acts on whatever
 * is pending at that moment, and with nothing pending it can still switch always-approve on. A
 * reply that carries an id touches just the request with that id.
 */
#include "approval/web.h"

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tarvenix::approval {
namespace {

using namespace std::chrono_literals;
using events::Event;

// Hands every published event to the test; optionally answers at once, as a fast browser would.
class Browser final : public events::EventCallback {
public:
    explicit Browser(Sender<Event> seen) : seen_(std::move(seen)) {}
    std::function<void(const Event::ApprovalNeeded&)> on_request;
    Status on_event(const Event& event) override {
        // The hook runs before the event enters the channel, so a reply made in it is given before
        // the test thread can see the request.
        if (auto* request = std::get_if<Event::ApprovalNeeded>(&event.value); request && on_request)
            on_request(*request);
        seen_.send(event);
        return {};
    }

private:
    Sender<Event> seen_;
};

class WebApprovalTest : public ::testing::Test {
protected:
    WebApprovalTest() {
        auto [tx, rx] = bounded_channel<Event>(16);
        seen_.emplace(std::move(rx));
        auto browser = std::make_unique<Browser>(std::move(tx));
        // The bus takes ownership of the browser on the next line; this raw pointer lets a test
        // set on_request later and stays usable while the bus holds it.
        browser_ = browser.get();
        bus_->push_callback(std::move(browser));
        provider_ = std::make_shared<WebApprovalProvider>(bus_);
    }

    // The request blocks until it is answered, hence the thread. The arguments are captured by
    // value because ask() returns before the thread has used them. A future from std::async waits
    // in its destructor, so a request that is never answered would hang the test.
    std::future<bool> ask(std::string agent, std::vector<std::string> tools = {"shell"}, std::string session = {}) {
        return std::async(std::launch::async, [this, agent, tools, session] {
            return provider_->request_plan_approval(agent, "1. List files", tools, session);
        });
    }
    Event next_event() {
        RecvStatus status;
        auto event = seen_->recv_for(5s, &status);
        if (!event) throw std::runtime_error("no event published");
        return *std::move(event);
    }
    Event::ApprovalNeeded next_request() { return std::get<Event::ApprovalNeeded>(next_event().value); }
    bool nothing_published() { return !seen_->recv_for(50ms); }
    // A false result ends the wait early; a true one shows just that 50 ms passed without an
    // answer.
    static bool still_waiting(std::future<bool>& f) { return f.wait_for(50ms) == std::future_status::timeout; }

    std::shared_ptr<events::EventBus> bus_ = std::make_shared<events::EventBus>();
    Browser* browser_ = nullptr;
    std::optional<Receiver<Event>> seen_;
    std::shared_ptr<WebApprovalProvider> provider_;
};

TEST_F(WebApprovalTest, PublishesTheRequestAndRespondAnswersIt) {
    auto result = ask("Alpha", {"shell", "file_write"}, "chat-7");
    auto event = next_event();
    EXPECT_EQ(event.session_id, "chat-7");
    auto request = std::get<Event::ApprovalNeeded>(event.value);
    EXPECT_EQ(request.agent, "Alpha");
    EXPECT_EQ(request.context, "Agent 'Alpha' wants to run plan using tools 'shell', 'file_write':\n1. List files");
    EXPECT_EQ(request.id.size(), 36u);
    ASSERT_TRUE(still_waiting(result));
    provider_->respond(true, false);
    EXPECT_TRUE(result.get());

    auto refused = ask("Alpha");
    next_request();
    provider_->respond(false, false);
    EXPECT_FALSE(refused.get());
}

TEST_F(WebApprovalTest, ToolRequestShowsThePrettyInput) {
    auto result = std::async(std::launch::async, [this] {
        return provider_->request_tool_approval("Beta", "shell", nlohmann::json{{"command", "ls"}, {"cwd", "/"}}, "s2");
    });
    auto event = next_event();
    EXPECT_EQ(event.session_id, "s2");
    EXPECT_EQ(std::get<Event::ApprovalNeeded>(event.value).context,
              "Agent 'Beta' wants to execute tool 'shell' with input:\n{\n  \"command\": \"ls\",\n  \"cwd\": \"/\"\n}");
    provider_->respond(true, false);
    EXPECT_TRUE(result.get());
}

TEST_F(WebApprovalTest, AnAnswerGivenAsTheEventArrivesReachesTheRequest) {
    browser_->on_request = [this](const Event::ApprovalNeeded& r) { provider_->respond(true, false, r.id); };
    EXPECT_TRUE(ask("Alpha").get());
}

TEST_F(WebApprovalTest, ASecondRequestRefusesTheFirst) {
    auto first = ask("Alpha");
    auto first_request = next_request();
    auto second = ask("Beta");
    // Returns before anyone has replied, so the arrival of the second request is what released the
    // first with false.
    EXPECT_FALSE(first.get());
    auto second_request = next_request();
    EXPECT_NE(first_request.id, second_request.id);
    ASSERT_TRUE(still_waiting(second));
    provider_->respond(true, false, first_request.id);  // the stale card changes nothing
    ASSERT_TRUE(still_waiting(second));
    provider_->respond(true, false, second_request.id);
    EXPECT_TRUE(second.get());
}

// The turn reports a replaced request in words of its own: nobody refused that plan.
TEST_F(WebApprovalTest, ADecisionTellsAReplacedRequestFromARefusal) {
    auto decide = [this](std::string agent) {
        return std::async(std::launch::async, [this, agent] {
            std::vector<std::string> tools{"shell"};
            return provider_->decide_plan(agent, "1. List files", tools);
        });
    };
    auto replaced = decide("Alpha");
    next_request();
    auto refused = decide("Beta");
    // request_plan_approval() returns false in both cases; the decision keeps them apart.
    EXPECT_EQ(replaced.get(), PlanDecision::Replaced);
    auto request = next_request();
    provider_->respond(false, false, request.id);
    EXPECT_EQ(refused.get(), PlanDecision::Refused);

    auto approved = decide("Alpha");
    provider_->respond(true, false, next_request().id);
    EXPECT_EQ(approved.get(), PlanDecision::Approved);
}

TEST_F(WebApprovalTest, AnAnswerForAnotherIdIsIgnoredEntirely) {
    auto result = ask("Alpha");
    auto request = next_request();
    // Had the always flag been taken from this reply, the later ask() would return true without an
    // event and next_request() would throw after five seconds.
    provider_->respond(true, true, "not-" + request.id);
    ASSERT_TRUE(still_waiting(result));
    provider_->respond(false, false, request.id);
    EXPECT_FALSE(result.get());

    // Nothing pending: an answer with an id cannot switch always-approve on either.
    provider_->respond(true, true, request.id);
    auto later = ask("Alpha");
    next_request();
    provider_->respond(true, false);
    EXPECT_TRUE(later.get());
}

TEST_F(WebApprovalTest, AlwaysNeedsApprovedAndThenCoversEveryLaterRequest) {
    auto refused = ask("Alpha");
    next_request();
    provider_->respond(false, true);
    EXPECT_FALSE(refused.get());

    // The refusal above carried always = true and switched nothing on: this request publishes an
    // event again.
    auto approved = ask("Alpha");
    auto request = next_request();
    provider_->respond(true, true, request.id);
    EXPECT_TRUE(approved.get());

    // Both calls run on the test's own thread, which would block here if approval were still asked
    // for; other agents and tools are covered too.
    EXPECT_TRUE(provider_->request_plan_approval("Beta", "1. Anything", {}));
    EXPECT_TRUE(provider_->request_tool_approval("Gamma", "shell", nlohmann::json::object()));
    EXPECT_TRUE(nothing_published());
}

TEST_F(WebApprovalTest, AlwaysWithNothingPendingStillSwitchesOn) {
    // With no id this reply switches always-approve on although nothing waits, unlike a reply with
    // an id that matches no request.
    provider_->respond(true, true);
    EXPECT_TRUE(provider_->request_plan_approval("Alpha", "1. List files", {}));
    EXPECT_TRUE(nothing_published());
}

}  // namespace
}  // namespace tarvenix::approval
