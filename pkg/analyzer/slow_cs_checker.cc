#include "pkg/analyzer/slow_cs_checker.h"

#include "pkg/analyzer/config.h"
#include "pkg/analyzer/metrics/cs.h"

namespace diskmon::analyzer {

double csLatency2Health(const Rules& rules, double opTime) {
  return latencyLine(opTime, rules.analyzersConfig.SlowCS.Latency);
}

CheckResult checkSlowCS(const Context& ctx, const log::Logger&, const CheckEnv& env,
                        const monitor::CS& cs) {
  static const explain::Name opTimeName("cs_op_time");
  CheckResult out;
  Result<double> opTime = metrics::GetCSOpTime(cs.Metrics);
  if (!opTime) {
    if (env.notes) {
      const explain::Name missing[] = {opTimeName};
      for (const std::string& device : cs.Devices)
        env.notes->Add(device, std::nullopt, {}, missing);
    }
    return out;
  }
  const double health = csLatency2Health(env.rules, *opTime);
  const latencyThresholds& t = env.rules.analyzersConfig.SlowCS.Latency;
  const explain::Input in[] = {explain::Input::Pair(opTimeName, *opTime, t.Ok, t.Fatal)};
  out.Healths.reserve(cs.Devices.size());
  for (const std::string& device : cs.Devices) {
    out.Healths.push_back(DeviceHealth{device, health});
    if (env.notes) env.notes->Add(device, health, in, {});
    if (health < 0) {
      out.Conditions.push_back(AlertCondition{device, AlertType(kAlertSlowCS)});
      if (auto a = env.alerts.RegisterAlert(ctx, cs.ID, device, kAlertSlowCS))
        out.Alerts.push_back(*a);
    }
  }
  return out;
}

}  // namespace diskmon::analyzer
