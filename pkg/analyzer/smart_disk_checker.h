// The SMART checker and its attribute table.
//
// The table holds the six SMART attributes the checker weighs, keyed by
// attribute ID. Each row loses Weight percentage points of health per unit of
// its value, at most Limit points:
//
//   const attribute& a = rules.smartAttributes.at(5);
//   double factor = 1 - std::min(a.Limit, a.Value(dev) * a.Weight) / 100;
//
// The checker reads the table of the rules it is given (Rules of config.h):
// the built-in rows, of which the analyzer configuration changes only Weight
// and Limit.
#pragma once

#include <map>
#include <string_view>

#include "pkg/analyzer/checkers.h"
#include "pkg/monitor/metrics.h"

namespace diskmon::analyzer {

// Reads an attribute's current value from one device's metrics; a missing
// metric gives 0.
using querier = double (*)(const monitor::Metrics& m);

struct attribute {
  int ID = 0;
  std::string_view Name;  // descriptive only
  double Weight = 0;
  double Limit = 0;
  querier Value = nullptr;
};

// The six rows as built in: 5, 187, 188, 197, 198 and 233.
std::map<int, attribute> builtinSMARTAttributes();

// The value functions of the rows.
double getReallocatedSectorsCount(const monitor::Metrics& m);
double getReportedUncorrectableErrors(const monitor::Metrics& m);
double getCommandTimeout(const monitor::Metrics& m);
double getCurrentPendingSectorsCount(const monitor::Metrics& m);
double getOfflineUncorrectableSectorsCount(const monitor::Metrics& m);
// 100 minus the wear-out indicator; 0 when the indicator is missing.
double getMediaWearoutIndicator(const monitor::Metrics& m);

// The SMART health of one device: the product over the rows of the rules'
// table of 1 - min(Limit, value x Weight) / 100, times 0.8 for every row
// beyond the first whose factor is below 1.
double calculateDiskHealth(const Rules& rules, const monitor::Metrics& m);

// "SMART Checker": one health per device whose SMART is enabled; a failed
// SMART self-assessment is logged at trace level and changes nothing by
// itself. No alerts.
CheckResult checkSMART(const Context& ctx, const log::Logger& log, const CheckEnv& env,
                       const monitor::CS& cs);

}  // namespace diskmon::analyzer
