// "Failed CS checker": while the master metadata server reports a CS as
// "failed", a "Failed CS" alert for each of its devices. No healths.
#pragma once

#include "pkg/analyzer/checkers.h"

namespace diskmon::analyzer {

CheckResult checkFailedCS(const Context& ctx, const log::Logger& log, const CheckEnv& env,
                          const monitor::CS& cs);

}  // namespace diskmon::analyzer
