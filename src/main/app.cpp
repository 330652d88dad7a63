#include "main/app.h"

#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <system_error>

#include "common/log.h"
#include "config/paths.h"
#include "config/persona.h"
#include "db/database.h"
#include "scheduler/scheduler.h"
#include "main/agent_commands.h"
#include "main/config_commands.h"
#include "main/console.h"
#include "main/credential_commands.h"
#include "main/daemon.h"
#include "main/doctor_command.h"
#include "main/help.h"
#include "main/memory_commands.h"
#include "main/startup_commands.h"
#include "main/update_command.h"
#include "update/update_install.h"
#include "platform/env.h"
#include "platform/executable.h"

namespace tarvenix::main {
namespace {

void write_persona() {
    // The agents run without the missing persona files.
    if (auto written = config::write_default_persona(config::persona_dir()); !written) {
        log::get("tarvenix::config")->warn("Could not write the default persona files: {}", written.error().message());
    }
}

// Threads started while one lives never take Ctrl+C or SIGTERM, which would end the process
// there: the daemon waits for them on its main thread, and a command's main thread still takes
// them as before.
class StopSignalsBlocked {
public:
    StopSignalsBlocked() {
        sigset_t stop = stop_signals();
        ::pthread_sigmask(SIG_BLOCK, &stop, &before_);
    }
    ~StopSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t before_;
};

struct CommonStart {
    std::shared_ptr<scheduler::Scheduler> scheduler;
    std::shared_future<void> persona_written;  // ready once the default persona files are in place
};

// Shared by every path but the early words; the daemon hands the scheduler down to its loops
// and tools. The default persona files are written once the tables are, on a thread of their
// own: they wait for the disk, meanwhile the daemon gets as far as binding its port, and a
// command waits for them at once. The doctor goes on without the tables: it is the way out
// of a database that cannot be set up, and it reports why.
Result<CommonStart> common_start_up(bool for_doctor) {
    auto sched = scheduler::Scheduler::load();
    if (auto s = db::init_database(); !s) {
        if (!for_doctor) return fail(s.error());
        const auto& causes = s.error().causes();
        log::get("tarvenix::main")
            ->warn("{}{}{}", s.error().message(), causes.empty() ? "" : ": ", causes.empty() ? "" : causes.front());
    }
    std::shared_future<void> persona;
    try {
        StopSignalsBlocked while_starting;
        persona = std::async(std::launch::async, write_persona).share();
    } catch (const std::system_error&) {  // no thread to be had: here, then
        write_persona();
        std::promise<void> done;
        done.set_value();
        persona = done.get_future().share();
    }
    return CommonStart{std::move(sched), std::move(persona)};
}

Status dispatch(const std::vector<std::string>& words, CommonStart start,
                std::unique_ptr<update::AdoptedRestart> restart) {
    const auto& sched = start.scheduler;
    if (words.size() < 2 || words[1] == "server") return run_daemon(sched, std::move(restart), start.persona_written);
    start.persona_written.wait();
    const std::string& first = words[1];
    auto second = [&]() -> std::string_view { return words.size() > 2 ? std::string_view(words[2]) : ""; };
    if (first == "-i" || first == "chat" || first == "--interactive") return run_console();
    if (first == "agent") {
        if (second() == "delete" || second() == "decommission") {
            if (words.size() < 4) {
                std::cout << "Usage: tarvenix agent delete <agent_name>\n";
                return {};
            }
            return decommission_agent(words[3], std::cout);
        }
        if (second() == "list") {
            print_agent_list(std::cout);
            return {};
        }
        if (second() == "onboard" || second() == "create") return run_onboarding_wizard(std::cout);
        std::cout << "Usage: tarvenix agent [onboard|list|delete <name>]\n";
        return {};
    }
    if (first == "credentials") return run_credentials(words);
    if (first == "memory") return run_memory(words);
    if (first == "config") return run_config_display();
    if (first == "persona") return run_persona_display(words);
    if (first == "doctor") return run_doctor(words, std::cout);
    if (first == "update") return run_update_command(std::cout);
    if (first == "startup") return run_startup(words);
    std::string prompt;
    for (size_t i = 1; i < words.size(); ++i) prompt += (i > 1 ? " " : "") + words[i];
    return run_one_shot(prompt);
}

}  // namespace

Status async_main(const std::vector<std::string>& words) {
    update::remove_install_leftovers(platform::executable_path());
    auto no_color = platform::env::get("NO_COLOR");
    log::init(platform::env::get("TARVENIX_LOG").value_or(""), !no_color || no_color->empty());
    auto restart = update::adopt_restart();
    if (words.size() > 1) {
        const std::string& first = words[1];
        if (first == "-h" || first == "help" || first == "--help") {
            print_help(std::cout);
            return {};
        }
        if (first == "service") {
            std::cout << kServiceMessage << std::flush;
            return {};
        }
        if (first == "uninstall" && words.size() > 2 && words[2] == "--full") {
            uninstall_full(std::cout);
            return {};
        }
    }
    // The main task keeps its own reference to the scheduler for as long as it runs.
    auto start = common_start_up(words.size() > 1 && words[1] == "doctor");
    if (!start) return fail(start.error());
    auto result = dispatch(words, *std::move(start), std::move(restart));
    std::cout.flush();
    return result;
}

int finish(const Status& result) {
    std::cout.flush();
    if (result) return 0;
    std::string text = "Error: " + result.error().report() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace tarvenix::main
