// What the agent's tests share: an event callback that records what it receives, and fakes of
// the parts an agent is given.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <mutex>
#include <string>
#include <vector>

#include "agent/knowledge.h"
#include "db/custom_tools.h"
#include "approval/provider.h"
#include "events/event_bus.h"
#include "memory/episode_log.h"
#include "memory/memory_store.h"
#include "tools/tool_registry.h"

namespace tarvenix::testing {

// Gives the agent's tests recorders and fakes to plug into an Agent. A RecordingCallback appends
// to a Log held by shared_ptr, so a test can still read the events after the callback itself has
// moved into the bus. The fakes work the same way: they give the answer they were built with and
// keep what they were asked. The event log, FakeApproval, FakeEpisodes and FakeKnowledge guard
// their records with a mutex and hand out copies, so a test may look while another thread works.
// FakeMemory has no lock, so its queries are to be read once the turn is over.
class RecordingCallback final : public events::EventCallback {
public:
    struct Log {
        mutable std::mutex mutex;  // guards events
        std::vector<events::Event> events;
    };

    explicit RecordingCallback(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    Status on_event(const events::Event& event) override {
        std::lock_guard lock(log_->mutex);
        log_->events.push_back(event);
        return {};
    }

private:
    std::shared_ptr<Log> log_;
};

// A bus whose one callback records into the returned log.
struct RecordedBus {
    std::shared_ptr<const events::EventBus> bus;
    std::shared_ptr<RecordingCallback::Log> log;

    // The log is shared between the callback inside the bus and the returned struct. The callback
    // goes in before the bus is returned, because the struct keeps the bus as a pointer to const.
    static RecordedBus make() {
        auto log = std::make_shared<RecordingCallback::Log>();
        auto bus = std::make_shared<events::EventBus>();
        bus->push_callback(std::make_unique<RecordingCallback>(log));
        return {std::move(bus), std::move(log)};
    }
    // Returns a copy taken under the lock, so the caller can walk it while further events arrive.
    std::vector<events::Event> events() const {
        std::lock_guard lock(log->mutex);
        return log->events;
    }
    // Each event's JSON form, with its session after a bar: {"TaskEnd":{...}}|web_default
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        // Works on one copy of the events, so the log is not locked while they are serialized.
        for (const auto& e : events()) out.push_back(e.serialize() + "|" + e.session_id);
        return out;
    }
};

// Answers every plan approval with `answer` and records what it was asked.
class FakeApproval final : public approval::ApprovalProvider {
public:
    struct Request {
        std::string agent;
        std::string plan;
        std::vector<std::string> tools;
        std::string session;
    };
    // True stands for Approved and false for Refused. Replaced can be had only through the other
    // constructor.
    explicit FakeApproval(bool answer)
        : answer_(answer ? approval::PlanDecision::Approved : approval::PlanDecision::Refused) {}
    explicit FakeApproval(approval::PlanDecision answer) : answer_(answer) {}

    // Refuses whatever the tool, and records nothing, so requests() holds plan requests alone.
    bool request_tool_approval(std::string_view, std::string_view, const nlohmann::json&,
                               std::string_view = {}) override {
        return false;
    }
    // Goes through decide_plan, so a question asked this way is recorded and runs the hook too.
    // Refused and Replaced both come back as false.
    bool request_plan_approval(std::string_view agent, std::string_view plan, std::span<const std::string> tools,
                               std::string_view session = {}) override {
        return decide_plan(agent, plan, tools, session) == approval::PlanDecision::Approved;
    }
    approval::PlanDecision decide_plan(std::string_view agent, std::string_view plan,
                                       std::span<const std::string> tools, std::string_view session = {}) override {
        {
            // The inner block lets go of the mutex before the hook runs. A hook may therefore call
            // requests() without deadlock, and it already finds the current request there.
            std::lock_guard lock(mutex_);
            requests_.push_back(
                {std::string(agent), std::string(plan), {tools.begin(), tools.end()}, std::string(session)});
        }
        if (hook_) hook_();
        return answer_;
    }
    // Runs while a request is being answered, before the answer goes back.
    void on_request(std::function<void()> hook) { hook_ = std::move(hook); }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    approval::PlanDecision answer_;
    std::function<void()> hook_;
    mutable std::mutex mutex_;  // guards requests_
    std::vector<Request> requests_;
};

// A memory whose recall answers the given contents (or fails); nothing else is used by a turn.
class FakeMemory final : public memory::MemoryStore {
public:
    // No value makes recall fail; an empty vector makes it succeed with no entries.
    explicit FakeMemory(std::optional<std::vector<std::string>> contents) : contents_(std::move(contents)) {}

    Result<std::vector<memory::MemoryEntry>> recall(std::string_view query, size_t limit) override {
        // Recorded before the failure check, so a test sees the query even when recall fails. The
        // limit is recorded but not applied: two contents and a limit of 1 still give two entries.
        queries.emplace_back(std::string(query), limit);
        if (!contents_) return fail("memory unavailable");
        std::vector<memory::MemoryEntry> out;
        for (const auto& c : *contents_) out.push_back(memory::MemoryEntry{.content = c});
        return out;
    }
    Result<std::string> store(std::string_view, const nlohmann::json&) override { return fail("unused"); }
    Result<std::vector<memory::MemoryEntry>> recall_filtered(std::string_view, size_t, const nlohmann::json&) override {
        return fail("unused");
    }
    Result<std::vector<memory::MemoryEntry>> list() override { return fail("unused"); }
    Result<std::vector<memory::MemoryEntry>> list(std::string_view, std::string_view) override {
        return fail("unused");
    }
    Status touch(std::string_view) override { return fail("unused"); }

    // Pairs of query text and limit, in the order recall was called.
    std::vector<std::pair<std::string, size_t>> queries;

private:
    std::optional<std::vector<std::string>> contents_;
};

// An episode log in memory: recent_episodes answers the stored exchanges newest first.
class FakeEpisodes final : public memory::EpisodeStore {
public:
    Status record_episode(std::string_view agent, std::string_view session, std::string_view task,
                          std::string_view outcome) override {
        std::lock_guard lock(mutex_);
        if (recording_broken) return fail("database is locked");
        memory::Episode e;
        e.agent_name = agent;
        e.session_id = session;
        e.task = task;
        e.outcome = outcome;
        episodes_.push_back(std::move(e));
        return {};
    }
    Status flush() override { return {}; }
    Result<std::vector<memory::Episode>> recent_episodes(std::string_view agent, std::string_view session,
                                                         size_t limit) override {
        std::lock_guard lock(mutex_);
        // Recorded before the broken check, so a failed read still counts as a read.
        reads_.push_back({std::string(agent), std::string(session), limit});
        if (broken) return fail("database is locked");
        std::vector<memory::Episode> out;
        // Walks backwards because record_episode appends, which puts the newest first. The limit
        // counts matches and not entries looked at: with sessions s, other, s stored and a limit
        // of 2, both episodes of s are returned.
        for (auto it = episodes_.rbegin(); it != episodes_.rend() && out.size() < limit; ++it) {
            if (it->agent_name == agent && it->session_id == session) out.push_back(*it);
        }
        return out;
    }
    Result<std::vector<std::string>> list_sessions(std::string_view) override { return fail("unused"); }

    std::vector<memory::Episode> all() const {
        std::lock_guard lock(mutex_);
        return episodes_;
    }
    struct Read {
        std::string agent, session;
        size_t limit;
    };
    std::vector<Read> reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    // The methods read these two flags under mutex_, but a test writes them without it, so set
    // them before another thread uses the store.
    bool broken = false;            // recent_episodes fails
    bool recording_broken = false;  // record_episode fails and keeps nothing

private:
    mutable std::mutex mutex_;  // guards episodes_, reads_
    std::vector<memory::Episode> episodes_;
    std::vector<Read> reads_;
};

// Knowledge that answers fixed results, a failure included, and records whose skills were asked for.
class FakeKnowledge final : public agent::Knowledge {
public:
    // Each result may hold a failure. It is kept as given and copied out on each call, so asking
    // again gives the same answer.
    FakeKnowledge(Result<std::optional<std::string>> summary, Result<std::vector<agent::SkillText>> skills)
        : summary_(std::move(summary)), skills_(std::move(skills)) {}

    Result<std::optional<std::string>> profile_summary() const override { return summary_; }
    Result<std::vector<agent::SkillText>> skills(std::string_view agent_name) const override {
        // The name is recorded whether skills_ holds texts or a failure.
        std::lock_guard lock(mutex_);
        asked_.emplace_back(agent_name);
        return skills_;
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    Result<std::optional<std::string>> summary_;
    Result<std::vector<agent::SkillText>> skills_;
    mutable std::mutex mutex_;  // guards asked_
    // Mutable, like its mutex, because skills() is const and still has to record the name.
    mutable std::vector<std::string> asked_;
};

// The loader of custom tools succeeds with no rows, so a test that registers nothing gets an empty
// tool list, and lookups of unknown names fail as unknown and not through a database error.
inline std::shared_ptr<tools::ToolRegistry> empty_registry() {
    return std::make_shared<tools::ToolRegistry>(
        [] { return Result<std::vector<db::CustomTool>>(std::vector<db::CustomTool>{}); });
}

}  // namespace tarvenix::testing
