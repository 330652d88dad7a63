/*
 * Polls the update server and installs a newer version once it has been on offer for the deferral
 * period. State between passes lives in the system metadata: the version first seen with its
 * timestamp, and a version that was rolled back. A pass therefore picks up the wait where an
 * earlier process left it. The loop runs one pass after another, and a due update normally ends
 * the process through the restart.
 */
#include "update/update_loop.h"

#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "common/os.h"
#include "common/whole_number.h"
#include "db/user_profile.h"
#include "net/http_client.h"
#include "platform/executable.h"
#include "update/update_check.h"

namespace tarvenix::update {
namespace {

auto logger() { return log::get("tarvenix"); }

// A key that was never stored reads as empty, the same as one cleared with "", so callers test
// only for emptiness; a database error is passed on.
Result<std::string> read_key(std::string_view key) {
    auto value = db::get_system_metadata(key);
    if (!value) return fail(value.error());
    return value->value_or("");
}

}  // namespace

// An error means the metadata, the server or its answer failed. A failed installation is logged
// here and still returns success, so the loop does not report it twice.
Status run_auto_update_check(const config::SharedConfigPtr& config, const AutoUpdateOptions& options) {
    // Kept, so that a failing build is not installed again, and again, at every start.
    if (auto failed = options.adopted ? options.adopted->take_rolled_back_version() : std::string(); !failed.empty()) {
        if (auto s = db::set_system_metadata(kRolledBackVersionKey, failed); !s) return s;
    }
    auto base = config->read([](const config::Config& c) -> std::optional<std::string> {
        if (!c.update_server_url && DEFAULT_UPDATE_SERVER_URL.empty()) return std::nullopt;
        return update_base_url(c);
    });
    if (!base) {
        logger()->debug("No update server is configured; skipping the update check.");
        return {};
    }
    auto answer = ask_update_server(*base, std::chrono::seconds(10));
    if (!answer) return fail(answer.error());
    if (answer->status < 200 || answer->status > 299) {
        return fail("Failed to contact update server: HTTP " + net::status_text(answer->status));
    }
    auto info = parse_update_info(answer->body);
    if (!info) return fail(info.error());

    // Clearing the record makes a version offered again later wait the full period. Both writes
    // are tried even if the first fails, and a failure only warns.
    if (!is_update(*info)) {
        auto version = db::set_system_metadata(kFirstSeenVersionKey, "");
        auto time = db::set_system_metadata(kFirstSeenTimestampKey, "");
        if (!version || !time) {
            logger()->warn("[Auto-Update] Could not clear the deferral record: {}",
                           (!version ? version : time).error().message());
        }
        return {};
    }
    auto rolled_back = read_key(kRolledBackVersionKey);
    if (!rolled_back) return fail(rolled_back.error());
    if (*rolled_back == info->version) {
        logger()->info("[Auto-Update] Update to v{} was rolled back; skipping it until another version is offered.",
                       info->version);
        return {};
    }
    // The server now offers a different version, so the block on the rolled back one has served
    // its purpose.
    if (!rolled_back->empty()) {
        if (auto s = db::set_system_metadata(kRolledBackVersionKey, ""); !s) return s;
    }
    auto stored_version = read_key(kFirstSeenVersionKey);
    if (!stored_version) return fail(stored_version.error());
    std::int64_t now = options.now ? options.now() : unix_seconds();

    if (*stored_version != info->version) {
        if (auto s = db::set_system_metadata(kFirstSeenVersionKey, info->version); !s) return s;
        if (auto s = db::set_system_metadata(kFirstSeenTimestampKey, std::to_string(now)); !s) return s;
        logger()->info("[Auto-Update] New update v{} detected. Starting 2-day deferral counter.", info->version);
        return {};
    }
    auto stored_time = read_key(kFirstSeenTimestampKey);
    if (!stored_time) return fail(stored_time.error());
    auto first_seen = parse_whole_number<std::int64_t>(*stored_time);
    // A timestamp that does not parse starts the wait again from now instead of installing early.
    if (!first_seen) return db::set_system_metadata(kFirstSeenTimestampKey, std::to_string(now));

    // Wide enough for any two stored times: a clock set back gives a negative wait.
    __int128 elapsed = static_cast<__int128>(now) - *first_seen;
    // Same as elapsed >= kDeferralSeconds: with a two-day period of 172800 seconds, 172799 still
    // waits and 172800 installs.
    if (elapsed > kDeferralSeconds - 1) {
        logger()->warn(
            "[Auto-Update] Update to v{} has been deferred for {} hours (>= 2 days). Performing auto-update...",
            info->version, static_cast<long long>(elapsed / 3600));
        // Held through the restart, as the trigger's task holds it.
        auto slot = InstallSlot::try_take(options.install.executable.value_or(platform::executable_path()));
        // A slot held elsewhere takes the same path as a failed download. The first-seen record
        // stays, so the next pass tries again without a new wait.
        Status installed = slot ? download_and_replace_binary(info->download_url, info->version, *slot, options.install)
                                : Status(fail(slot.error()));
        if (!installed) {
            logger()->error("[Auto-Update] Auto-update failed: {}", installed.error().message());
            return {};
        }
        logger()->warn("[Auto-Update] Auto-update complete! Restarting Tarvenix...");
        if (options.restart) {
            options.restart();
        } else {
            restart_self(*slot);
        }
        return {};
    }
    // The division rounds down, so 30 minutes left shows as 0 hours. With a two-day period and a
    // clock set back one hour, elapsed is -3600 and 49 is shown.
    logger()->info("[Auto-Update] Update to v{} deferred. Auto-updating in approximately {} hours.", info->version,
                   static_cast<long long>((kDeferralSeconds - elapsed) / 3600));
    return {};
}

// Never returns, so `adopted` must outlive the thread running it. Its rolled back version can be
// taken once, so only the first pass can receive it.
void auto_update_loop(config::SharedConfigPtr config, AdoptedRestart& adopted) {
    logger()->info("Auto-update checker loop started.");
    AutoUpdateOptions options;
    options.adopted = &adopted;
    for (;;) {
        if (auto pass = run_auto_update_check(config, options); !pass) {
            logger()->error("Error in auto-update checker: {}", pass.error().message());
        }
        // Reached after a failed pass too, so an unreachable server is not asked again before the
        // full interval.
        os::current().sleep(std::chrono::seconds(kCheckIntervalSeconds));
    }
}

}  // namespace tarvenix::update
