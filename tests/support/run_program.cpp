/*
 * Puts the binary in front of its arguments, adds NO_COLOR=1 after the caller's variables and
 * waits for the run. An error from run_process becomes an exception, so a caller that gets a
 * result has only that to judge.
 */
#include "support/run_program.h"

#include <stdexcept>

namespace tarvenix::testing {

platform::ProcessResult run_program(const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& extra_env,
                                    const std::filesystem::path& binary) {
    std::vector<std::string> argv = {binary.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = extra_env;
    env.emplace_back("NO_COLOR", "1");
    auto r = platform::run_process(
        argv, {.working_dir = std::nullopt, .timeout = std::chrono::seconds(60), .extra_env = env});
    if (!r) throw std::runtime_error("cannot start " + binary.string() + ": " + r.error().message());
    return *r;
}

}  // namespace tarvenix::testing
