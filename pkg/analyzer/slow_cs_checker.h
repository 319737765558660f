// "Slow CS checker": the CS's mean I/O operation time on the "Slow CS"
// latency line gives one health shared by all its devices; a health below 0
// raises a "Slow CS" alert per device.
#pragma once

#include "pkg/analyzer/checkers.h"

namespace diskmon::analyzer {

// The health of a CS I/O operation time (seconds) on the "Slow CS" line of
// the rules.
double csLatency2Health(const Rules& rules, double opTime);

CheckResult checkSlowCS(const Context& ctx, const log::Logger& log, const CheckEnv& env,
                        const monitor::CS& cs);

}  // namespace diskmon::analyzer
