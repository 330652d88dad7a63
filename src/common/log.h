// Diagnostic logging: one logger per target ("tarvenix::agent"), all writing to one sink list.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace tarvenix::log {

// Installs the console output (standard output) once per process. `levels` is the text of
// TARVENIX_LOG ("error", "info,tarvenix::agent=debug"); errors only unless it says otherwise.
// A directive it cannot read is skipped with a warning on standard error.
void init(std::string_view levels, bool colors);

// The logger of one target, created on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// The sinks every logger writes to; tests add a capturing sink here.
std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks();

}  // namespace tarvenix::log
