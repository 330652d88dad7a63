/*
 * Starts work for an agent from a tool call, at once through the process's own chat endpoint or
 * later through the scheduler. Each execute checks its arguments first, fetches the scheduler
 * where it needs one, and posts or stores last, so a call refused on its arguments has no effect.
 * The two posting tools build their message with own_chat_post but judge the reply differently:
 * one needs only an answer, the other a 2xx status. The texts returned confirm the hand-over and
 * carry no result from the target agent.
 */
#include "tools/builtin/trigger_tools.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/clock.h"
#include "config/agent_name.h"
#include "config/config.h"
#include "config/paths.h"
#include "net/own_chat.h"
#include "scheduler/scheduler.h"
#include "tools/agent_context.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {
namespace {

// The latest due time a task may have: times are signed 64-bit Unix seconds.
constexpr std::uint64_t kLatestDueTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A JSON integer from 0 to 2^64 - 1; a negative number, a fraction or an exponent form is not.
Result<std::uint64_t> read_delay(const nlohmann::json& input) {
    const nlohmann::json* v = argument(input, "delay_seconds");
    // The JSON parser stores a non-negative integer literal as unsigned, so parsed input is taken
    // here over the whole range, without a signed type that could not hold the upper half.
    if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A value built in code from a signed integer is held as signed even when positive. Once it is
    // known not to be negative the cast is exact; -5 and 60.0 both fall through to the error.
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
    return fail(missing_argument("delay_seconds"));
}

// The chat message for `agent` through the program's own web server, with the global
// configuration's password, read afresh for every post.
net::OwnChatPost own_chat_post(const net::OwnWebPort* server, std::string agent, std::string message) {
    return {.server = server,
            .agent = std::move(agent),
            .message = std::move(message),
            .password = config::load_config().web_password};
}

}  // namespace

nlohmann::json CronRunTool::parameters() const {
    return schema::object({{"name", schema::property("string", "Name of the cron job to trigger.")}}, {"name"});
}

Result<std::string> CronRunTool::execute(nlohmann::json input) const {
    auto name = required_string(input, "name");
    if (!name) return fail(name.error());
    auto handle = scheduler();
    if (!handle) return fail(handle.error());
    // A copy: no scheduler lock is held while the post waits.
    auto jobs = (*handle)->list_jobs();
    // The match is exact, case included; if two jobs shared a name, the earlier in the list would
    // run.
    auto job = std::find_if(jobs.begin(), jobs.end(), [&](const scheduler::CronJob& j) { return j.name == *name; });
    if (job == jobs.end()) return fail(fmt::format("Cron job not found: {}", *name));
    std::string agent = job->agent.value_or(std::string(config::kDefaultAgent));
    // The agent name is copied into the post because the reply below still needs it. Only a post
    // that got no answer is an error here, so even a 500 reports the job as triggered.
    auto status = net::post_own_chat(own_chat_post(server_, agent, job->instruction));
    if (!status) return fail(status.error().message);
    return fmt::format("Triggered cron job '{}' execution under agent '{}'.", *name, agent);
}

nlohmann::json ScheduleTool::parameters() const {
    return schema::object({{"instruction", schema::property("string", "The prompt instruction to run.")},
                           {"delay_seconds", schema::property("integer", "Delay before execution (seconds).")}},
                          {"instruction", "delay_seconds"});
}

Result<std::string> ScheduleTool::execute(nlohmann::json input) const {
    auto instruction = required_string(input, "instruction");
    if (!instruction) return fail(instruction.error());
    auto delay = read_delay(input);
    if (!delay) return fail(delay.error());
    // The agent comes from the context carried in the input, not from a parameter the schema
    // declares, and is validated before it is stored with the task.
    auto agent = config::validate_agent_name(agent_from_context(input));
    if (!agent) return fail(agent.error());
    auto handle = scheduler();
    if (!handle) return fail(handle.error());
    // Compares by subtraction because now + delay could wrap. With now = 1000 the largest delay
    // accepted is 2^63 - 1 - 1000, which falls due exactly at the limit. The min keeps the
    // subtraction from going below zero if the clock itself reads past the limit; then only a
    // delay of 0 passes.
    if (*delay > kLatestDueTime - std::min(unix_seconds_unsigned(), kLatestDueTime)) {
        return fail(
            fmt::format("Delay of {} seconds is too large: the due time would lie beyond the latest time "
                        "the scheduler can keep",
                        *delay));
    }
    if (auto saved = (*handle)->add_task(*instruction, *delay, *agent); !saved) return fail(saved.error());
    return fmt::format("One-time instruction scheduled in {} seconds under agent '{}'.", *delay, *agent);
}

nlohmann::json DelegateTool::parameters() const {
    return schema::object({{"agent_name", schema::property("string", "Target subagent name.")},
                           {"task", schema::property("string", "The delegated task query.")}},
                          {"agent_name", "task"});
}

Result<std::string> DelegateTool::execute(nlohmann::json input) const {
    auto agent_name = required_string(input, "agent_name");
    if (!agent_name) return fail(agent_name.error());
    auto task = required_string(input, "task");
    if (!task) return fail(task.error());
    auto agent = config::validate_agent_name(*agent_name);
    if (!agent) return fail(agent.error());
    // The task text is moved since nothing below needs it. An error here means that no answer
    // came; a refusal by the web server is a response and is judged by its status next.
    auto response = net::send_own_chat(own_chat_post(server_, *agent, std::move(*task)));
    if (!response) return fail(response.error().message);
    if (response->status < 200 || response->status > 299) {
        return fail("Failed to delegate: " + net::decode_text(response->body, response->content_type()));
    }
    return fmt::format("Subtask successfully delegated to child agent '{}'.", *agent);
}

}  // namespace tarvenix::tools
