#include "main/daemon.h"

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "approval/web.h"
#include "channels/chat_approvals.h"
#include "channels/telegram_poller.h"
#include "channels/whatsapp_webhook.h"
#include "common/fs.h"
#include "common/log.h"
#include "config/paths.h"
#include "config/shared_config.h"
#include "events/event_bus.h"
#include "events/ws_callback.h"
#include "heartbeat/heartbeat_scheduler.h"
#include "main/daemon_lock.h"
#include "main/leftovers.h"
#include "main/sources.h"
#include "memory/local_memory.h"
#include "memory/memory_file.h"
#include "models/universal_provider.h"
#include "net/own_chat.h"
#include "platform/scheduling.h"
#include "scheduler/scheduler_loop.h"
#include "tools/builtin_set.h"
#include "tools/tool_registry.h"
#include "update/update_install.h"
#include "update/update_loop.h"
#include "web/web_server.h"

namespace tarvenix::main {
namespace {

// The broadcast keeps exactly what it is given: 100 rounded up to a power of two.
constexpr size_t kEventChannelRoom = 128;

// What exists once in the daemon's process: made by run_daemon and handed down by reference
// to the web server and its routes, the tools, the background loops. Never destroyed: the
// detached tasks use it until the process ends.
struct Services {
    std::shared_ptr<scheduler::Scheduler> scheduler;  // shared with its loop and the heartbeat
    std::unique_ptr<update::AdoptedRestart> restart;  // never null
    net::OwnWebPort own_web_port;
    std::atomic<std::size_t> running_summaries{0};

    web::WebServices for_web() {
        return {.own_web_port = &own_web_port, .scheduler = scheduler, .running_summaries = &running_summaries};
    }
};

void print_error_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A background task on a thread of its own; a failure or an escaped exception prints
// "<name> crashed: <cause>" and ends only this task.
void spawn_task(std::string name, std::function<Status()> body) {
    std::thread([name = std::move(name), body = std::move(body)] {
        try {
            if (auto s = body(); !s) print_error_line(name + " crashed: " + s.error().report());
        } catch (const std::exception& e) {
            print_error_line(name + " crashed: " + e.what());
        }
    }).detach();
}

// SIGINT and SIGTERM are blocked in every thread and taken by sigwait in the main thread, so
// no thread is ever interrupted by them (a handler on some thread stuck in a wait need not run).
Result<sigset_t> block_stop_signals() {
    sigset_t set = stop_signals();
    if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        return fail(Error(os_error_text(rc)).context("Failed to listen for Ctrl+C"));
    }
    return set;
}

// Every connection, database file and pipe takes a descriptor, and a burst meets the soft
// limit (often 1,024) long before the hard one, which is ours to take.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log::get("tarvenix::main")->warn("Could not raise the open files limit: {}", os_error_text(errno));
    }
}

}  // namespace

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

Status run_daemon(std::shared_ptr<scheduler::Scheduler> scheduler, std::unique_ptr<update::AdoptedRestart> restart,
                  std::shared_future<void> persona_written) {
    // First, so that every thread started below inherits the mask.
    auto signals = block_stop_signals();
    // Also first: the daemon's threads hand each other short pieces of work (a frame to write,
    // an answer to send), and the woken thread preempting the one that woke it, which mostly
    // waits soon after, cost a tenth of a chat turn's processor time in context switches.
    platform::yield_when_woken();
    raise_descriptor_limit();
    auto [data_dir, static_dir] = config::workspace_dirs();
    if (auto s = fs::create_dirs(data_dir); !s) return fail(s.error());
    // Held until the process ends: a second daemon here would run every task twice.
    auto home_lock = DaemonLock::acquire(config::home_dir());
    if (!home_lock) return fail(home_lock.error());
    remove_save_leftovers();
    std::cout << "Initializing Tarvenix...\n" << std::flush;
    Services& services = *new Services{.scheduler = std::move(scheduler), .restart = std::move(restart)};

    auto shared = config::make_shared_config(config::load_agent_config(config::kDefaultAgent));
    auto provider_records = database_provider_records();
    auto knowledge = database_knowledge();
    auto llm = std::make_shared<models::UniversalProvider>(shared, provider_records);

    BroadcastSender<events::Event> event_tx(kEventChannelRoom);
    auto held_receiver = event_tx.subscribe();  // the channel always has a receiver
    auto bus = std::make_shared<events::EventBus>();
    bus->push_callback(std::make_unique<events::ConsoleEventCallback>());
    bus->push_callback(std::make_unique<events::WsEventCallback>(event_tx));
    std::shared_ptr<const events::EventBus> event_bus = bus;

    auto registry = std::make_shared<tools::ToolRegistry>();
    tools::register_builtin_tools(*registry,
                                  {.config = shared,
                                   .event_bus = event_bus,
                                   .scheduler = services.scheduler,
                                   .own_web_port = &services.own_web_port},
                                  tools::enabled_custom_tools());

    auto memory = memory::LocalMemory::open_in_background(memory::memory_file_path(config::kDefaultAgent), llm);
    auto approval = std::make_shared<approval::WebApprovalProvider>(event_bus);
    auto alpha = make_alpha({.llm = llm,
                             .registry = registry,
                             .approval = approval,
                             .event_bus = event_bus,
                             .memory = memory,
                             .knowledge = knowledge},
                            *shared);
    auto inbox = alpha.inbox_sender();

    // A restart's trial of this version only shows that it comes up as far as its web server:
    // no scheduled job, heartbeat, update or chat message is handled twice.
    const bool trial = services.restart->is_trial();
    if (!trial) {
        spawn_task("Scheduler",
                   [&services]() -> Status { scheduler::run_loop(services.scheduler, services.own_web_port); });
        spawn_task("Heartbeat", [&services, provider_records]() -> Status {
            heartbeat::HeartbeatOptions options;
            options.provider_records = provider_records;
            options.own_web_port = &services.own_web_port;
            heartbeat::run_heartbeat_scheduler(services.scheduler, std::move(options));
            return {};
        });
        spawn_task("Auto-updater",
                   [shared, &services]() -> Status { update::auto_update_loop(shared, *services.restart); });
    }
    spawn_task("Web server", [=, &services]() mutable {
        web::WebServerOptions options;
        options.knowledge = knowledge;
        options.provider_records = provider_records;
        options.make_chat_approval = channels::make_chat_approval;
        if (!trial) options.start_telegram_poller = channels::spawn_telegram_poller;
        options.whatsapp_webhook = [](const web::AppState& state, web::Request& request) {
            return channels::whatsapp_webhook(state, request);
        };
        // A restart after an update waits for this: the new version got as far as its web server
        // (a trial ends here, before it serves anything).
        options.on_listening = [&services](std::uint16_t) { services.restart->confirm(); };
        options.before_bind = [persona_written] { persona_written.wait(); };
        options.services = services.for_web();
        auto served = web::run_web_server(static_dir, inbox, event_tx, shared, memory, approval, std::move(options));
        services.restart->confirm();
        return served;
    });
    if (!trial) {
        spawn_task("Agent inbox", [alpha = std::make_shared<agent::Agent>(std::move(alpha))]() -> Status {
            agent::run_agent_inbox(std::move(*alpha));
            return {};
        });
    }

    std::cout << "Tarvenix Agent & Web UI running. Press Ctrl+C to exit.\n" << std::flush;
    if (!signals) return fail(signals.error());
    int received = 0;
    while (::sigwait(&*signals, &received) != 0) {}
    std::cout << "Shutting down...\n" << std::flush;
    services.restart->abandon();
    std::fflush(stderr);
    // Nothing is joined or saved: every subsystem wrote its files when it changed them.
    std::_Exit(0);
}

}  // namespace tarvenix::main
