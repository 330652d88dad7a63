#include "common/log.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/details/registry.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>


namespace tarvenix::log {
namespace {

std::mutex g_create_mutex;  // serialises logger creation and init()

std::shared_ptr<spdlog::sinks::dist_sink_mt> make_sinks() {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v",
                                                                    spdlog::pattern_time_type::utc));
    return dist;
}

std::string trimmed(std::string_view s) {
    auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

// A level name in any letter case; none for anything else.
std::optional<spdlog::level::level_enum> level_named(std::string name) {
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    auto level = spdlog::level::from_str(name);
    if (level == spdlog::level::off && name != "off") return std::nullopt;
    return level;
}

// Applies the directives of `levels`: "level" sets every target, "target=level" one target;
// anything else is skipped with a warning on standard error. Errors only unless a directive
// says otherwise.
void load_levels(std::string_view levels) {
    auto global = spdlog::level::err;
    std::unordered_map<std::string, spdlog::level::level_enum> targets;
    while (!levels.empty()) {
        auto comma = levels.find(',');
        std::string directive = trimmed(levels.substr(0, comma));
        levels = comma == std::string_view::npos ? std::string_view() : levels.substr(comma + 1);
        if (directive.empty()) continue;
        auto equals = directive.find('=');
        std::string target = equals == std::string::npos ? "" : trimmed(directive.substr(0, equals));
        auto level = level_named(equals == std::string::npos ? directive : trimmed(directive.substr(equals + 1)));
        if (!level || (equals != std::string::npos && target.empty())) {
            std::string line = "Warning: TARVENIX_LOG: skipping '" + directive + "', not a level or target=level\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            continue;
        }
        if (target.empty()) {
            global = *level;
        } else {
            targets[target] = *level;
        }
    }
    std::fflush(stderr);
    spdlog::details::registry::instance().set_levels(std::move(targets), &global);
}

}  // namespace

// The sinks and every logger made are never destroyed: a pool thread may still log while the
// process ends, after its static destructors have emptied spdlog's registry.
std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks() {
    static auto* dist = new std::shared_ptr<spdlog::sinks::dist_sink_mt>(make_sinks());
    return *dist;
}

void init(std::string_view levels, bool colors) {
    std::lock_guard lock(g_create_mutex);
    static bool done = false;
    if (done) return;
    done = true;
    auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(colors ? spdlog::color_mode::automatic
                                                                                    : spdlog::color_mode::never);
    console->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                       spdlog::pattern_time_type::utc));
    sinks()->add_sink(console);
    load_levels(levels);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    std::lock_guard lock(g_create_mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, sinks());
    // register_logger applies the levels loaded from TARVENIX_LOG (error when none).
    spdlog::initialize_logger(logger);
    static auto* kept = new std::vector<std::shared_ptr<spdlog::logger>>();  // one per target named in the code
    kept->push_back(logger);
    return logger;
}

}  // namespace tarvenix::log
