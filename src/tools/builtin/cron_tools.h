// The cron job tools: cron_add, cron_update, cron_remove, cron_list and cron_runs read and
// change the jobs and run log of the process's one scheduler, which saves its files itself.
#pragma once

#include <functional>
#include <memory>

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::scheduler {
class Scheduler;
}

namespace tarvenix::tools {

// Where a scheduling tool finds the scheduler; tests give their own.
using SchedulerSource = std::function<Result<std::shared_ptr<scheduler::Scheduler>>()>;
// The process's scheduler, as the daemon hands it down; null fails every use with
// "Scheduler not initialized".
SchedulerSource scheduler_source(std::shared_ptr<scheduler::Scheduler> scheduler);

// A tool that works on the scheduler; it asks the source after reading its own arguments and
// before it touches the scheduler state.
class SchedulingTool : public Tool {
public:
    explicit SchedulingTool(SchedulerSource source) : source_(std::move(source)) {}

protected:
    Result<std::shared_ptr<scheduler::Scheduler>> scheduler() const { return source_(); }

private:
    SchedulerSource source_;
};

// The job is stored for the calling agent, replacing every job of the same name.
class CronAddTool final : public SchedulingTool {
public:
    explicit CronAddTool(SchedulerSource source) : SchedulingTool(std::move(source)) {}
    std::string_view name() const override { return builtin::kCronAdd.name; }
    std::string_view description() const override { return builtin::kCronAdd.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kCronAdd.requires_approval; }
    Result<std::string> execute(nlohmann::json input) const override;
};

// The same change as cron_add (a missing job is added), with its own answer.
class CronUpdateTool final : public SchedulingTool {
public:
    explicit CronUpdateTool(SchedulerSource source) : SchedulingTool(std::move(source)) {}
    std::string_view name() const override { return builtin::kCronUpdate.name; }
    std::string_view description() const override { return builtin::kCronUpdate.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kCronUpdate.requires_approval; }
    Result<std::string> execute(nlohmann::json input) const override;
};

// Removes every job of the name, whoever made it; a name no job has is no failure.
class CronRemoveTool final : public SchedulingTool {
public:
    explicit CronRemoveTool(SchedulerSource source) : SchedulingTool(std::move(source)) {}
    std::string_view name() const override { return builtin::kCronRemove.name; }
    std::string_view description() const override { return builtin::kCronRemove.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kCronRemove.requires_approval; }
    Result<std::string> execute(nlohmann::json input) const override;
};

// Every agent's jobs, one line each; ignores its input.
class CronListTool final : public SchedulingTool {
public:
    explicit CronListTool(SchedulerSource source) : SchedulingTool(std::move(source)) {}
    std::string_view name() const override { return builtin::kCronList.name; }
    std::string_view description() const override { return builtin::kCronList.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kCronList.requires_approval; }
    Result<std::string> execute(nlohmann::json input) const override;
};

// The run log, oldest first, one numbered line each; ignores its input.
class CronRunsTool final : public SchedulingTool {
public:
    explicit CronRunsTool(SchedulerSource source) : SchedulingTool(std::move(source)) {}
    std::string_view name() const override { return builtin::kCronRuns.name; }
    std::string_view description() const override { return builtin::kCronRuns.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kCronRuns.requires_approval; }
    Result<std::string> execute(nlohmann::json input) const override;
};

}  // namespace tarvenix::tools
