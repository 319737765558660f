#include "pkg/analyzer/smart_disk_checker.h"

#include <algorithm>
#include <cmath>

#include "pkg/analyzer/config.h"
#include "pkg/analyzer/metrics/smart.h"

namespace diskmon::analyzer {

std::map<int, attribute> builtinSMARTAttributes() {
  const attribute rows[] = {
      {5, "Reallocated Sectors Count", 2, 70, getReallocatedSectorsCount},
      {187, "Reported Uncorrectable Errors", 1, 70, getReportedUncorrectableErrors},
      {188, "Command Timeout", 1, 20, getCommandTimeout},
      {197, "Current Pending Sectors Count", 1, 70, getCurrentPendingSectorsCount},
      {198, "Offline Uncorrectable Sectors Count", 1, 70, getOfflineUncorrectableSectorsCount},
      {233, "Media Wearout Indicator", 1, 100, getMediaWearoutIndicator},
  };
  std::map<int, attribute> table;
  for (const attribute& a : rows) table.emplace(a.ID, a);
  return table;
}

double getReallocatedSectorsCount(const monitor::Metrics& m) {
  return metrics::GetReallocatedSectorsCount(m).value_or(0);
}
double getReportedUncorrectableErrors(const monitor::Metrics& m) {
  return metrics::GetReportedUncorrectableErrors(m).value_or(0);
}
double getCommandTimeout(const monitor::Metrics& m) {
  return metrics::GetCommandTimeout(m).value_or(0);
}
double getCurrentPendingSectorsCount(const monitor::Metrics& m) {
  return metrics::GetCurrentPendingSectorsCount(m).value_or(0);
}
double getOfflineUncorrectableSectorsCount(const monitor::Metrics& m) {
  return metrics::GetOfflineUncorrectableSectorsCount(m).value_or(0);
}
double getMediaWearoutIndicator(const monitor::Metrics& m) {
  Result<double> v = metrics::GetMediaWearoutIndicator(m);
  return v ? 100 - *v : 0;
}

double calculateDiskHealth(const Rules& rules, const monitor::Metrics& m) {
  double health = 1;
  int count = 0;
  for (const auto& [id, a] : rules.smartAttributes) {
    const double penalty = std::min(a.Limit, a.Value(m) * a.Weight);
    const double factor = 1 - penalty / 100;
    health *= factor;
    if (factor < 1) ++count;
  }
  if (count > 1) health *= std::pow(0.8, count - 1);
  return health;
}

CheckResult checkSMART(const Context&, const log::Logger& log, const CheckEnv& env,
                       const monitor::CS& cs) {
  CheckResult out;
  for (const auto& [device, m] : cs.DevicesMetrics) {
    Result<bool> enabled = metrics::IsSMARTEnabled(m);
    if (!enabled || !*enabled) continue;
    Result<bool> healthy = metrics::IsSMARTHealthy(m);
    if (healthy && !*healthy) {
      log.Tracef("CS ID{}: disk {} didn't pass SMART health check", cs.ID, device);
    }
    out.Healths.push_back(DeviceHealth{device, calculateDiskHealth(env.rules, m)});
  }
  return out;
}

}  // namespace diskmon::analyzer
