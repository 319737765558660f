/*
 * Turns a CS whose status is "failed" into one condition for each device, with an alert wherever
 * RegisterAlert returns one.
 */
#include "pkg/analyzer/failed_cs_checker.h"

#include "pkg/analyzer/metrics/cs.h"

namespace diskmon::analyzer {

CheckResult checkFailedCS(const Context& ctx, const log::Logger&, const CheckEnv& env,
                          const monitor::CS& cs) {
  CheckResult out;
  Result<std::string> status = metrics::GetCSStatus(cs.Metrics);
  // A missing status gives the same empty result as a healthy one.
  if (!status || *status != "failed") return out;
  for (const std::string& device : cs.Devices) {
    out.Conditions.push_back(AlertCondition{device, AlertType(kAlertFailedCS)});
    if (auto a = env.alerts.RegisterAlert(ctx, cs.ID, device, kAlertFailedCS))
      out.Alerts.push_back(*a);
  }
  return out;
}

}  // namespace diskmon::analyzer
