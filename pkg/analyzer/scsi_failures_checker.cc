/*
 * Scores each device from its own failure count, giving up on the whole CS at the first count that
 * can't be read.
 */
#include "pkg/analyzer/scsi_failures_checker.h"

#include <algorithm>

#include "pkg/analyzer/config.h"
#include "pkg/analyzer/metrics/disk.h"

namespace diskmon::analyzer {

CheckResult checkSCSIFailures(const Context&, const log::Logger&, const CheckEnv& env,
                              const monitor::CS& cs) {
  const AnalyzersConfig::scsiSection& cfg = env.rules.analyzersConfig.SCSIFailures;
  CheckResult out;
  out.Healths.reserve(cs.DevicesMetrics.size());
  for (const auto& [device, m] : cs.DevicesMetrics) {
    Result<double> count = metrics::GetSCSIFailures(m);
    if (!count) return {};
    // With weight 2 and limit 10, 3 failures give 1 - 6/100 = 0.94, while 8 are capped at 10 and
    // give 0.9.
    const double penalty = std::min(cfg.Limit, *count * cfg.Weight);
    out.Healths.push_back(DeviceHealth{device, 1 - penalty / 100});
  }
  return out;
}

}  // namespace diskmon::analyzer
