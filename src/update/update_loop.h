// The daemon's automatic updates: ask the update server at start and every four hours, and
// install an offered version once it has been offered for two days. When the waiting began
// is kept in the database, so restarts do not reset it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "config/shared_config.h"
#include "update/update_install.h"

namespace tarvenix::update {

inline constexpr std::int64_t kCheckIntervalSeconds = 14'400;
inline constexpr std::int64_t kDeferralSeconds = 172'800;
inline constexpr std::string_view kFirstSeenVersionKey = "update_first_seen_version";
inline constexpr std::string_view kFirstSeenTimestampKey = "update_first_seen_timestamp";
// The version whose installation was rolled back; not installed again while it is the one offered.
inline constexpr std::string_view kRolledBackVersionKey = "update_rolled_back_version";

struct AutoUpdateOptions {
    std::function<std::int64_t()> now;  // Unix seconds; empty: the system clock
    InstallOptions install;
    std::function<void()> restart;  // after an installation, the slot still held; empty: restart_self()
    // What this start learnt from an update's restart; its rolled-back version is kept at the
    // first pass. Null: nothing was learnt.
    AdoptedRestart* adopted = nullptr;
};

// One pass. Returns only when it did not install (an installation restarts the program);
// a failed installation is logged here and the pass still succeeds. With no address at all
// (update_server_url unset and no built-in one) nothing is asked.
Status run_auto_update_check(const config::SharedConfigPtr& config, const AutoUpdateOptions& options = {});

// Passes forever, kCheckIntervalSeconds apart; errors are logged and the loop goes on.
// `adopted` lives as long as the process.
[[noreturn]] void auto_update_loop(config::SharedConfigPtr config, AdoptedRestart& adopted);

}  // namespace tarvenix::update
