/*
 * Turns a diagnostics report into terminal text and, with the repair flag, first restores the
 * workspace, so the checks that follow describe the state after the repair. The repair's outcome
 * changes only what is printed: the diagnostics run either way and the command returns success.
 * The summary and the choice of closing line come from the report's own counters, not from the
 * lines printed above them.
 */
#include "main/doctor_command.h"

#include <algorithm>
#include <string_view>

#include "main/help.h"
#include "main/sources.h"
#include "main/workspace.h"

namespace tarvenix::main {
namespace {

// Compared exactly: "OK" or "Warn" is shown as an error, as the report counts it.
std::string_view status_mark(std::string_view status) {
    if (status == "ok") return "✅ [OK]  ";
    if (status == "warn") return "⚠️ [WARN]";
    return "❌ [ERR] ";
}

}  // namespace

void print_doctor_report(const diagnostics::DoctorReport& report, std::ostream& out) {
    out << SEPARATOR_LINE << "  Tarvenix System Diagnostics (Doctor)\n" << SEPARATOR_LINE;
    for (const auto& item : report.items) {
        out << status_mark(item.status) << " [" << item.category << "] " << item.name << " - " << item.message << "\n";
        if (item.details) out << "           └─ Note: " << *item.details << "\n";
    }
    out << SEPARATOR_LINE << "Summary: " << report.ok_count << " OK, " << report.warn_count << " Warnings, "
        << report.error_count << " Errors\n"
        << SEPARATOR_LINE;
    // Errors outrank warnings: with 2 errors and 3 warnings only the repair hint is printed.
    if (report.error_count > 0) {
        out << "⚠️ Some diagnostics failed. Run 'tarvenix doctor --fix' to repair automatically.\n";
    } else if (report.warn_count > 0) {
        out << "💡 Diagnostics passed with warnings. Review details above if needed.\n";
    } else {
        out << "✨ All systems nominal! Tarvenix is ready.\n";
    }
}

Status run_doctor(const std::vector<std::string>& words, std::ostream& out) {
    if (std::ranges::find(words, "--fix") != words.end()) {
        // Flushed so the notice shows before the repair starts, however long that takes.
        out << "🔧 Running system repair...\n" << std::flush;
        if (auto repaired = initialize_workspace(); repaired) {
            out << "✅ System repair completed successfully! Missing directories, configs, and static UI assets "
                   "restored.\n";
        } else {
            out << "❌ System repair failed: " << repaired.error().message() << "\n";
        }
        out << "\n";
    }
    // No web server of this process listens: the configured port is tested by binding it.
    auto records = database_provider_records();
    // The diagnostics get a plain pointer, so `records` has to stay alive across this call.
    print_doctor_report(diagnostics::run_diagnostics({.provider_records = records.get()}), out);
    out << std::flush;
    return {};
}

}  // namespace tarvenix::main
