// The doctor command: the diagnostics report in the terminal, after a repair with "--fix".
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "diagnostics/diagnostics.h"

namespace tarvenix::main {

// `words` is the whole command line; "--fix" anywhere in it repairs first. Ends normally
// whatever the repair and the report found.
Status run_doctor(const std::vector<std::string>& words, std::ostream& out);

// The report's lines, from the banner to the closing line.
void print_doctor_report(const diagnostics::DoctorReport& report, std::ostream& out);

}  // namespace tarvenix::main
