// The daemon: the agent "Alpha" with every tool, the background tasks (scheduler loop,
// heartbeat, web server with the browser interface, Alpha's inbox), and a wait for Ctrl+C.
#pragma once

#include <csignal>
#include <future>
#include <memory>

#include "common/error.h"
#include "scheduler/scheduler.h"
#include "update/update_install.h"

namespace tarvenix::main {

// Returns only an error of the start (the data folder, the signal wait); after SIGINT or
// SIGTERM it prints "Shutting down...", flushes and ends the process with status 0 without
// waiting for any task. The web server listens once `persona_written` is ready. `restart` is
// what this start learnt from an update's restart (update::adopt_restart).
Status run_daemon(std::shared_ptr<scheduler::Scheduler> scheduler, std::unique_ptr<update::AdoptedRestart> restart,
                  std::shared_future<void> persona_written);

// SIGINT and SIGTERM: the signals the daemon takes on its main thread and no other thread may.
sigset_t stop_signals();

}  // namespace tarvenix::main
