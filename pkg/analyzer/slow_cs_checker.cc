/*
 * Converts the single operation time of a CS to a health once, then repeats it for every listed
 * device, with or without device metrics.
 */
#include "pkg/analyzer/slow_cs_checker.h"

#include "pkg/analyzer/config.h"
#include "pkg/analyzer/metrics/cs.h"

namespace diskmon::analyzer {

double csLatency2Health(const Rules& rules, double opTime) {
  return latencyLine(opTime, rules.analyzersConfig.SlowCS.Latency);
}

CheckResult checkSlowCS(const Context& ctx, const log::Logger&, const CheckEnv& env,
                        const monitor::CS& cs) {
  CheckResult out;
  Result<double> opTime = metrics::GetCSOpTime(cs.Metrics);
  // Without an operation time no device gets a health, rather than a perfect one.
  if (!opTime) return out;
  const double health = csLatency2Health(env.rules, *opTime);
  out.Healths.reserve(cs.Devices.size());
  for (const std::string& device : cs.Devices) {
    out.Healths.push_back(DeviceHealth{device, health});
    if (health < 0) {
      // Recorded whatever RegisterAlert answers; Alerts receives only what it returns.
      out.Conditions.push_back(AlertCondition{device, AlertType(kAlertSlowCS)});
      if (auto a = env.alerts.RegisterAlert(ctx, cs.ID, device, kAlertSlowCS))
        out.Alerts.push_back(*a);
    }
  }
  return out;
}

}  // namespace diskmon::analyzer
