/*
 * Lets an agent add, update, remove and list cron jobs and read the log of past runs. Each call
 * asks for the scheduler through scheduler() and stops with its error when there is none. Add and
 * update share one path, from read_job to the scheduler's upsert_job, and differ only in their
 * schema texts and answers. A job's agent comes from the input's context key and is not offered as
 * an argument in the schemas.
 */
#include "tools/builtin/cron_tools.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "config/agent_name.h"
#include "scheduler/scheduler.h"
#include "tools/agent_context.h"
#include "tools/tool_args.h"

namespace tarvenix::tools {
namespace {

// A job read from the tool input; upsert_job hands it back so that the answers can quote it.
struct JobInput {
    std::string name, expression, instruction, agent;
};

// The three arguments in schema order, then the caller, who becomes the job's agent.
Result<JobInput> read_job(const nlohmann::json& input) {
    JobInput job;
    // Each key is paired with the member it fills, and the first bad argument ends the loop: with
    // name and instruction both missing, the error is about name.
    for (auto [key, out] : {std::pair{"name", &job.name}, std::pair{"expression", &job.expression},
                            std::pair{"instruction", &job.instruction}}) {
        auto value = required_string(input, key);
        if (!value) return fail(value.error());
        *out = std::move(*value);
    }
    // The job's agent is later the agent a chat run is built for, by name.
    auto agent = config::validate_agent_name(agent_from_context(input));
    // An input without the context key has already become "Alpha" here, so only a name that breaks
    // the agent-name rule is refused.
    if (!agent) return fail(agent.error());
    job.agent = std::move(*agent);
    return job;
}

// Adding and updating are one operation: the job of that name replaced by the one read. The
// scheduler is asked for only once the arguments are good.
template <typename Source>
Result<JobInput> upsert_job(const nlohmann::json& input, const Source& scheduler) {
    auto job = read_job(input);
    if (!job) return fail(job.error());
    auto handle = scheduler();
    if (!handle) return fail(handle.error());
    // Nothing before this call checks the cron syntax; an error from the scheduler becomes the
    // tool's error.
    if (auto saved = (*handle)->upsert_job(job->name, job->expression, job->instruction, job->agent); !saved) {
        return fail(saved.error());
    }
    return job;
}

nlohmann::json no_arguments() { return schema::object(nlohmann::json::object()); }

}  // namespace

SchedulerSource scheduler_source(std::shared_ptr<scheduler::Scheduler> scheduler) {
    // The callable owns a share of the scheduler, which therefore lives at least as long as any
    // copy of the callable. A null pointer is accepted when the source is made and reported at
    // each call instead.
    return [scheduler = std::move(scheduler)]() -> Result<std::shared_ptr<scheduler::Scheduler>> {
        if (!scheduler) return fail("Scheduler not initialized");
        return scheduler;
    };
}

nlohmann::json CronAddTool::parameters() const {
    return schema::object(
        {{"name", schema::property("string", "Unique name for the cron job.")},
         {"expression", schema::property("string", "Standard 5-field cron expression (e.g. '*/5 * * * *').")},
         {"instruction", schema::property("string", "The prompt instruction to execute on trigger.")}},
        {"name", "expression", "instruction"});
}

Result<std::string> CronAddTool::execute(nlohmann::json input) const {
    // The lambda delays the lookup: scheduler() runs inside upsert_job, after the arguments have
    // been read.
    auto job = upsert_job(input, [this] { return scheduler(); });
    if (!job) return fail(job.error());
    return fmt::format("Cron job '{}' added with expression '{}' for agent '{}'", job->name, job->expression,
                       job->agent);
}

nlohmann::json CronUpdateTool::parameters() const {
    return schema::object({{"name", schema::property("string", "Name of the cron job to update.")},
                           {"expression", schema::property("string", "New cron expression.")},
                           {"instruction", schema::property("string", "New prompt instruction.")}},
                          {"name", "expression", "instruction"});
}

Result<std::string> CronUpdateTool::execute(nlohmann::json input) const {
    // The caller becomes the job's agent here too, so an update by a second agent moves the job
    // over to that agent.
    auto job = upsert_job(input, [this] { return scheduler(); });
    if (!job) return fail(job.error());
    return fmt::format("Cron job '{}' updated for agent '{}'.", job->name, job->agent);
}

nlohmann::json CronRemoveTool::parameters() const {
    return schema::object({{"name", schema::property("string", "Name of the job to remove.")}}, {"name"});
}

Result<std::string> CronRemoveTool::execute(nlohmann::json input) const {
    auto name = required_string(input, "name");
    if (!name) return fail(name.error());
    auto handle = scheduler();
    if (!handle) return fail(handle.error());
    auto removed = (*handle)->remove_job(*name);
    if (!removed) return fail(removed.error());
    // An unknown name is a normal answer and not a failure: removed holds false for it, and an
    // error only when the removal itself failed.
    if (!*removed) return fmt::format("Cron job '{}' not found.", *name);
    return fmt::format("Cron job '{}' removed.", *name);
}

nlohmann::json CronListTool::parameters() const { return no_arguments(); }

Result<std::string> CronListTool::execute(nlohmann::json) const {
    auto handle = scheduler();
    if (!handle) return fail(handle.error());
    // No agent is passed, so the list is not narrowed to the caller, and the lines below do not
    // show whose job each one is.
    auto jobs = (*handle)->list_jobs();
    if (jobs.empty()) return std::string("No cron jobs registered.");
    std::string out;
    for (const auto& job : jobs) {
        out += fmt::format("- Job: {} | Expr: {} | Task: {}\n", job.name, job.expression, job.instruction);
    }
    return out;
}

nlohmann::json CronRunsTool::parameters() const { return no_arguments(); }

Result<std::string> CronRunsTool::execute(nlohmann::json) const {
    auto handle = scheduler();
    if (!handle) return fail(handle.error());
    auto runs = (*handle)->list_runs();
    if (runs.empty()) return std::string("No historical runs logged.");
    std::string out;
    for (size_t i = 0; i < runs.size(); ++i) {
        // Numbers start at 1 in the order list_runs() gives, so a failed first run begins "1.
        // [FAILED]". The output is inserted as it is, and line breaks in it spread one run over
        // several lines.
        out += fmt::format("{}. [{}] Job: {} | Output: {}\n", i + 1, runs[i].success ? "SUCCESS" : "FAILED",
                           runs[i].job_name, runs[i].output);
    }
    return out;
}

}  // namespace tarvenix::tools
