// The daemon's one Config, shared by reference: the settings and reload routes replace it,
// everyone else reads it under the read lock only long enough to copy what they need.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "config/config.h"

namespace tarvenix::config {

class SharedConfig {
public:
    explicit SharedConfig(Config initial) : config_(std::move(initial)) {}

    // A copy of the whole record.
    Config snapshot() const {
        std::shared_lock lock(mutex_);
        return config_;
    }

    // Runs `f(const Config&)` under the read lock and returns its result. Keep `f` short:
    // no network waits, as a writer waits for it.
    template <typename F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(std::as_const(config_));
    }

    void replace(Config next) {
        std::unique_lock lock(mutex_);
        config_ = std::move(next);
    }

private:
    mutable std::shared_mutex mutex_;  // guards config_
    Config config_;
};

using SharedConfigPtr = std::shared_ptr<SharedConfig>;

inline SharedConfigPtr make_shared_config(Config initial) { return std::make_shared<SharedConfig>(std::move(initial)); }

}  // namespace tarvenix::config
