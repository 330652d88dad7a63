// What the heartbeat tests share: a fixed time zone, clocks that stand still until a test
// moves them, and options that reach no real model and start nothing behind a test's back.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_llm_provider.h"
#include "heartbeat/run.h"
#include "net/own_chat.h"

namespace tarvenix::heartbeat::testing {

// 2025-01-02 09:05:07 at +05:30 (IST-5:30), a Thursday.
inline constexpr std::int64_t kThursdayMorning = 1735788907;

inline std::chrono::system_clock::time_point at(std::int64_t unix_seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

// TZ set for the test's length (a POSIX rule such as "IST-5:30", which needs no zone files).
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> saved_;
};

// The system and monotonic clocks of a run, moved only by the test and by the run's sleeps.
struct ManualClock {
    std::chrono::system_clock::time_point now;
    std::chrono::steady_clock::time_point steady{};
    std::vector<std::chrono::milliseconds> sleeps;
    mutable std::mutex mutex;  // guards the fields above

    void advance(std::chrono::milliseconds d) {
        std::lock_guard lock(mutex);
        now += d;
        steady += d;
    }
    std::vector<std::chrono::milliseconds> slept() const {
        std::lock_guard lock(mutex);
        return sleeps;
    }
};

// Options on `clock` and `model`: jitter 0, sleeps that only move the clock, and runs
// started inline, so a tick has run them all when it returns.
inline HeartbeatOptions options_on(const std::shared_ptr<ManualClock>& clock,
                                   const std::shared_ptr<tarvenix::testing::FakeLlmProvider>& model) {
    HeartbeatOptions options;
    options.clock = [clock] {
        std::lock_guard lock(clock->mutex);
        return clock->now;
    };
    options.monotonic = [clock] {
        std::lock_guard lock(clock->mutex);
        return clock->steady;
    };
    options.sleep = [clock](std::chrono::milliseconds d) {
        {
            std::lock_guard lock(clock->mutex);
            clock->sleeps.push_back(d);
        }
        clock->advance(d);
    };
    options.jitter = [](std::uint64_t) { return std::uint64_t{0}; };
    options.spawn = [](std::function<void()> task) { task(); };
    options.provider = [model](const config::Config&) -> std::shared_ptr<models::LlmProvider> { return model; };
    return options;
}

}  // namespace tarvenix::heartbeat::testing
