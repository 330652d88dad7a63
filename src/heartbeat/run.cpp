/*
 * Carries out one heartbeat and turns its entry into JSON. Control passes from the agent's lock
 * through the jitter wait, the prompt and one bounded model call to the alert, the history row and
 * the run memory. A model, delivery or database failure becomes a value or a log line, so the
 * entry still comes back. The forced run takes the same path with a scheduler and memory of its
 * own.
 */
#include "heartbeat/run.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <optional>
#include <system_error>

#include "common/blocking_pool.h"
#include "common/log.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "config/agent_name.h"
#include "config/shared_config.h"
#include "heartbeat/context.h"
#include "heartbeat/lock.h"
#include "json/writer.h"
#include "net/own_chat.h"

namespace tarvenix::heartbeat {
namespace {

constexpr std::string_view kNoActionToken = "HEARTBEAT_OK";
constexpr std::string_view kTimedOut = "LLM execution timed out";

// An empty reply is still a reply, so callers test the optional and not the text.
struct ModelAnswer {
    std::optional<std::string> reply;  // set when the model answered in time
    std::string error;                 // else what went wrong
};

// The result is shared because a model call that outlives its time limit keeps using the provider
// after the run has let go of it.
std::shared_ptr<models::LlmProvider> make_provider(const HeartbeatOptions& options, const config::Config& config) {
    if (options.provider) return options.provider(config);
    return std::make_shared<models::UniversalProvider>(config::make_shared_config(config), options.provider_records);
}

// Runs the call on the blocking pool and waits at most the limit; a call still running
// then is abandoned, and its thread ends whenever the provider gives up.
ModelAnswer ask_model(std::string_view agent, const std::shared_ptr<models::LlmProvider>& provider,
                      const std::string& prompt, std::chrono::milliseconds limit) {
    auto logger = log::get(kLogTarget);
    std::future<models::LlmResult<std::string>> call;
    try {
        // Both captures are copies: after a timeout this function returns while the task may still
        // be running, and references to the caller's prompt or provider would dangle.
        call = blocking_pool().submit([provider, prompt] { return provider->complete(prompt); });
    } catch (const std::system_error& e) {
        // A task that cannot be submitted becomes a failed answer, so the run is still recorded
        // and counted.
        logger->error("Heartbeat LLM check failed for agent {}: {}", agent, e.what());
        return {std::nullopt, e.what()};
    }
    if (call.wait_for(limit) != std::future_status::ready) {
        logger->error("Heartbeat execution timed out for agent {}", agent);
        return {std::nullopt, std::string(kTimedOut)};
    }
    std::string error;
    try {
        // The future is ready, so get() does not block. It rethrows whatever the provider threw on
        // the pool thread; that and an error result end in the same log line and error text.
        auto result = call.get();
        if (result) return {*std::move(result), {}};
        error = result.error().display();
    } catch (const std::exception& e) {
        error = e.what();
    }
    logger->error("Heartbeat LLM check failed for agent {}: {}", agent, error);
    return {std::nullopt, error};
}

// The chat route runs the agent's turn on its own; only an alert that did not get there is said.
void post_alert(std::string_view agent, std::string_view text, const HeartbeatOptions& options) {
    // The web password is taken from the global configuration, read afresh for each alert, not
    // from the agent's own configuration.
    auto global = config::load_config();
    auto posted = net::post_own_chat({.server = options.own_web_port,
                                      .agent = std::string(agent),
                                      .message = "Heartbeat alert action instructions: " + std::string(text),
                                      .password = global.web_password,
                                      .timeout = options.alert_timeout});
    // A lost alert is only logged: the entry keeps its success and action flags, and the failure
    // count is not raised.
    if (!posted) {
        log::get(kLogTarget)->warn("Heartbeat alert of agent {} not delivered: {}", agent, posted.error().message);
    }
}

// Whole seconds, rounded toward the past. A time before 1970 gives 0, since casting a negative
// count to unsigned would turn it into a huge one.
std::uint64_t unix_seconds_of(std::chrono::system_clock::time_point t) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

Result<db::HeartbeatHistoryEntry> run_heartbeat(std::string_view agent,
                                                const std::shared_ptr<scheduler::Scheduler>& scheduler,
                                                RunMemory& memory, const HeartbeatOptions& options) {
    // The name becomes part of the lock file's and the persona file's paths.
    if (!config::is_plain_component(agent)) return fail(std::string(config::kAgentNameInvalid));

    // Taken before the configuration is read and before the jitter wait, so the wait happens under
    // the lock. A run refused here leaves no history row and does not touch the memory.
    auto lock = acquire_heartbeat_lock(heartbeat_lock_path(agent), options.clock);
    if (!lock) return fail(fmt::format("Heartbeat skipped for agent {}: lock held.", agent));

    // Both clocks are read before the jitter, so the timestamp marks the start of the run and the
    // duration includes the wait.
    auto started = options.monotonic();
    auto timestamp = unix_seconds_of(options.clock());
    auto config = config::load_agent_config(agent);

    if (auto bound = config.heartbeat.jitter_seconds; bound != 0) {
        auto wait = options.jitter ? options.jitter(bound) : heartbeat_jitter(bound);
        if (wait != 0) options.sleep(std::chrono::seconds(wait));
    }

    // The clock is read again because the jitter may have passed since the timestamp; the prompt
    // gets the time after the wait.
    auto context = collect_heartbeat_context(agent, scheduler, options.clock());
    auto prompt = build_heartbeat_prompt(context, load_heartbeat_instructions(agent));
    auto answer = ask_model(agent, make_provider(options, config), prompt, options.model_limit);
    // Measured here so that posting the alert and writing the row do not count toward the
    // duration.
    auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(options.monotonic() - started).count();

    db::HeartbeatHistoryEntry entry{
        .id = new_uuid(),
        .agent_name = std::string(agent),
        .timestamp = timestamp,
        .duration_ms = duration < 0 ? 0 : static_cast<std::uint64_t>(duration),
        .prompt = prompt,
    };
    if (answer.reply) {
        auto text = std::string(unicode::trim(*answer.reply));
        // The token counts wherever it stands: "All quiet. HEARTBEAT_OK" needs no action. Any
        // reply without it, even an empty one, does.
        entry.action_taken = text.find(kNoActionToken) == std::string::npos;
        // Estimates from byte lengths, four bytes to a token and rounded down: a prompt of 4003
        // bytes counts as 1000. The sizes must be read before the text is moved into the entry.
        entry.token_usage_prompt = prompt.size() / 4;
        entry.token_usage_completion = text.size() / 4;
        entry.success = true;
        entry.response = std::move(text);
        if (entry.action_taken) {
            log::get(kLogTarget)->info("Heartbeat agent {} action required: {}", agent, entry.response);
            post_alert(agent, entry.response, options);
        }
        // Ends the back-off that backoff_seconds derives from this count. Only the model's answer
        // matters here, not whether the alert arrived.
        memory.failure_counts.set(agent, 0);
    } else {
        memory.failure_counts.increment(agent);
        entry.error_message = std::move(answer.error);
    }

    // A lost row does not undo the run.
    if (auto recorded = db::insert_heartbeat_history(entry); !recorded) {
        log::get(kLogTarget)
            ->warn("Failed to record the heartbeat run of agent {}: {}", agent, recorded.error().message());
    }
    // Set after failed runs too, so the next one waits for the interval plus the back-off, counted
    // from this run's start.
    memory.last_runs.set(agent, static_cast<std::int64_t>(timestamp));
    // Released last, so the row and the memory are dealt with before another run of this agent can
    // take the lock.
    lock->release();
    return entry;
}

Result<db::HeartbeatHistoryEntry> run_heartbeat_now(std::string_view agent, const HeartbeatOptions& options) {
    // The name comes from outside: the naming rule, exactly.
    auto valid = config::validate_agent_name(agent);
    if (!valid) return fail(valid.error());
    // A name that validation would alter is refused rather than run under its altered form.
    if (*valid != agent) return fail(std::string(config::kAgentNameInvalid));
    // Nothing of the daemon's heartbeat is shared: what this run learns is dropped with it.
    auto scheduler = scheduler::Scheduler::load();
    RunMemory memory;
    // The lock and the jitter still apply: a forced run fails while another run of the agent holds
    // the lock.
    return run_heartbeat(agent, scheduler, memory, options);
}

// The product wraps modulo 2^64 before the remainder is taken. With a bound of 10, seed 0 gives 1
// and seed 1 gives 6. The zero test also prevents a division by zero.
std::uint64_t heartbeat_jitter(std::uint64_t bound, std::uint64_t clock_nanoseconds) {
    if (bound == 0) return 0;
    return (6364136223846793005ULL * clock_nanoseconds + 1) % bound;
}

std::uint64_t heartbeat_jitter(std::uint64_t bound) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // Flooring keeps the nanosecond part between 0 and 999999999, even for a clock set before
    // 1970.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    auto t = static_cast<std::uint64_t>(seconds.count()) * 1'000'000'000ULL + static_cast<std::uint64_t>(nanos);
    return heartbeat_jitter(bound, t);
}

std::string heartbeat_entry_json(const db::HeartbeatHistoryEntry& entry) {
    std::string out;
    json::Writer w(out);
    // A failed run never sets its token counts, and null keeps that apart from an estimate of 0.
    auto optional_number = [&](const std::optional<std::uint64_t>& v) { v ? w.integer(*v) : w.null(); };
    w.begin_object();
    w.key("id");
    w.string(entry.id);
    w.key("agent_name");
    w.string(entry.agent_name);
    w.key("timestamp");
    w.integer(entry.timestamp);
    w.key("duration_ms");
    w.integer(entry.duration_ms);
    w.key("prompt");
    w.string(entry.prompt);
    w.key("response");
    w.string(entry.response);
    w.key("action_taken");
    w.boolean(entry.action_taken);
    w.key("token_usage_prompt");
    optional_number(entry.token_usage_prompt);
    w.key("token_usage_completion");
    optional_number(entry.token_usage_completion);
    w.key("success");
    w.boolean(entry.success);
    w.key("error_message");
    entry.error_message ? w.string(*entry.error_message) : w.null();
    w.end_object();
    return out;
}

}  // namespace tarvenix::heartbeat
