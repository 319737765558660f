// "SCSI failures checker": every kernel SCSI failure costs "SCSI Failures"
// weight percentage points of health, at most its limit. One health per
// device with device metrics, or none at all when any of them lacks the
// failure count. No alerts.
#pragma once

#include "pkg/analyzer/checkers.h"

namespace diskmon::analyzer {

CheckResult checkSCSIFailures(const Context& ctx, const log::Logger& log, const CheckEnv& env,
                              const monitor::CS& cs);

}  // namespace diskmon::analyzer
