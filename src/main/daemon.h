// The daemon: the agent "Alpha" with every tool, the background tasks (scheduler loop,
// heartbeat, web server with the browser interface, Alpha's inbox), and a wait for Ctrl+C.
#pragma once

#include <csignal>
#include <future>
#include <memory>

#include "common/error.h"
#include "scheduler/scheduler.h"

namespace tarvenix::main {

// Returns only an error of the start (the data folder, the signal wait); after SIGINT or
// SIGTERM it prints "Shutting down...", flushes and ends the process with status 0 without
// waiting for any task. The web server listens once `persona_written` is ready.
Status run_daemon(std::shared_ptr<scheduler::Scheduler> scheduler, std::shared_future<void> persona_written);

// SIGINT and SIGTERM: the signals the daemon takes on its main thread and no other thread may.
sigset_t stop_signals();

}  // namespace tarvenix::main
