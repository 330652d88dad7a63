// The trigger tools: cron_run fires a registered job at once and delegate hands a task to an
// agent, both through the program's own /api/chat; schedule leaves a one-time instruction for
// the scheduler loop. None waits for the target agent's answer.
#pragma once

#include <string_view>

#include "tools/builtin_names.h"
#include "tools/builtin/cron_tools.h"
#include "tools/tool.h"

namespace tarvenix::net {
class OwnWebPort;
}

namespace tarvenix::tools {

// Posts the job's instruction for the job's agent to this process's web server (`server`,
// null: none listens); any answer counts as triggered. Leaves the run log and the job's last
// run alone.
class CronRunTool final : public SchedulingTool {
public:
    CronRunTool(SchedulerSource source, const net::OwnWebPort* server)
        : SchedulingTool(std::move(source)), server_(server) {}
    std::string_view name() const override { return builtin::kCronRun.name; }
    std::string_view description() const override { return builtin::kCronRun.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kCronRun.requires_approval; }
    Result<std::string> execute(nlohmann::json input) const override;

private:
    const net::OwnWebPort* server_;
};

// Adds a task for the calling agent due delay_seconds from now. A due time past the largest
// signed 64-bit second count is refused: it must never wrap round to a task due at once.
class ScheduleTool final : public SchedulingTool {
public:
    explicit ScheduleTool(SchedulerSource source) : SchedulingTool(std::move(source)) {}
    std::string_view name() const override { return builtin::kSchedule.name; }
    std::string_view description() const override { return builtin::kSchedule.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kSchedule.requires_approval; }
    Result<std::string> execute(nlohmann::json input) const override;
};

// Posts the task for agent_name to this process's web server (`server`, null: none listens);
// a 2xx answer means the web server took it, any other fails with the answer's body.
class DelegateTool final : public Tool {
public:
    explicit DelegateTool(const net::OwnWebPort* server) : server_(server) {}
    std::string_view name() const override { return builtin::kDelegate.name; }
    std::string_view description() const override { return builtin::kDelegate.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kDelegate.requires_approval; }
    Result<std::string> execute(nlohmann::json input) const override;

private:
    const net::OwnWebPort* server_;
};

}  // namespace tarvenix::tools
