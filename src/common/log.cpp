#include "common/log.h"

#include <mutex>
#include <string>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>


namespace tarvenix::log {
namespace {

std::mutex g_create_mutex;  // serialises logger creation and init()

std::shared_ptr<spdlog::sinks::dist_sink_mt> make_sinks() {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v", spdlog::pattern_time_type::utc));
    return dist;
}

}  // namespace

std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks() {
    static auto dist = make_sinks();
    return dist;
}

void init(std::string_view levels, bool colors) {
    std::lock_guard lock(g_create_mutex);
    static bool done = false;
    if (done) return;
    done = true;
    auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
        colors ? spdlog::color_mode::automatic : spdlog::color_mode::never);
    console->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
    sinks()->add_sink(console);
    spdlog::cfg::helpers::load_levels(levels.empty() ? std::string("error") : std::string(levels));
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    std::lock_guard lock(g_create_mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, sinks());
    // register_logger applies the levels loaded from TARVENIX_LOG (error when none).
    spdlog::initialize_logger(logger);
    return logger;
}

}  // namespace tarvenix::log
