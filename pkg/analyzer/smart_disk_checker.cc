#include "pkg/analyzer/smart_disk_checker.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "pkg/analyzer/config.h"
#include "pkg/analyzer/metrics/cs.h"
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

namespace {

// The metric keys of a row of the table, as the row's value function reads
// them: the last present key counts, or (sum) every present key adds up.
struct rowKeys {
  int id;
  bool sum;
  std::vector<std::pair<monitor::MetricKey, explain::Name>> keys;
  // The wear-out indicator is the row's value subtracted from 100; a disk
  // without it is an HDD, for which it is not missing.
  bool wearout;
};

rowKeys row(int id, bool sum, std::initializer_list<std::string_view> keys, bool wearout = false) {
  rowKeys r{id, sum, {}, wearout};
  for (std::string_view k : keys) r.keys.emplace_back(monitor::MetricKey(k), explain::Name(k));
  return r;
}

const std::vector<rowKeys>& smartRowKeys() {
  static const std::vector<rowKeys>* rows = new std::vector<rowKeys>{
      row(5, false, {"smart_reallocated_sector_ct", "smart_scsi_reallocated_sector_ct"}),
      row(187, true,
          {"smart_reported_uncorrect", "smart_scsi_write_errors_uncorrected",
           "smart_scsi_read_errors_uncorrected", "smart_scsi_verify_errors_uncorrected"}),
      row(188, false, {"smart_command_timeout"}),
      row(197, false, {"smart_current_pending_sector"}),
      row(198, false, {"smart_offline_uncorrectable"}),
      row(233, false, {"smart_media_wearout_indicator", "smart_nvme_intel_wear_leveling"}, true),
  };
  return *rows;
}

const rowKeys* keysOf(int id) {
  for (const rowKeys& r : smartRowKeys()) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Notes the inputs of row a for one device: each key it read, as a line
// from 0 (no penalty) to the value at which the penalty reaches the row's
// limit; for the wear-out indicator from 100 down. Its first key as missing
// when it read none.
void noteRow(Notes& notes, const attribute& a, const monitor::Metrics& m) {
  const rowKeys* k = keysOf(a.ID);
  if (k == nullptr) return;
  // The value at which the penalty reaches the limit; never, with no weight.
  const double full = a.Weight != 0 ? a.Limit / a.Weight : std::numeric_limits<double>::infinity();
  bool any = false;
  explain::Input last = explain::Input::Plain({}, 0);
  for (const auto& [key, name] : k->keys) {
    Result<double> v = metrics::FloatMetric(m, key);
    if (!v) continue;
    any = true;
    last = k->wearout ? explain::Input::Pair(name, *v, 100, 100 - full)
                      : explain::Input::Pair(name, *v, 0, full);
    if (k->sum) notes.AddInput(last);
  }
  if (!any) {
    if (!k->wearout) notes.AddMissing(k->keys.front().second);
  } else if (!k->sum) {
    notes.AddInput(last);
  }
}

// The SMART health of one device, as calculateDiskHealth gives it; when note
// is set, with the inputs it read and the rows it found no value for.
double smartHealth(const Rules& rules, const monitor::Metrics& m, Notes* notes) {
  double health = 1;
  int count = 0;
  for (const auto& [id, a] : rules.smartAttributes) {
    const double penalty = std::min(a.Limit, a.Value(m) * a.Weight);
    const double factor = 1 - penalty / 100;
    health *= factor;
    if (factor < 1) ++count;
    if (notes) noteRow(*notes, a, m);
  }
  if (count > 1) health *= std::pow(0.8, count - 1);
  return health;
}

}  // namespace

double calculateDiskHealth(const Rules& rules, const monitor::Metrics& m) {
  return smartHealth(rules, m, nullptr);
}

CheckResult checkSMART(const Context&, const log::Logger& log, const CheckEnv& env,
                       const monitor::CS& cs) {
  static const explain::Name enabledName("smart_device_enabled");
  static const explain::Name healthyName("smart_device_healthy");
  static const monitor::MetricKey enabledKey("smart_device_enabled");
  static const monitor::MetricKey healthyKey("smart_device_healthy");
  CheckResult out;
  Notes* notes = env.notes;
  const explain::Name noSMART[] = {enabledName};
  for (const auto& [device, m] : cs.DevicesMetrics) {
    Result<bool> enabled = metrics::IsSMARTEnabled(m);
    if (!enabled || !*enabled) {
      if (notes) {
        if (enabled) {
          // SMART is off: nothing is missing.
          const explain::Input in[] = {
              explain::Input::Plain(enabledName, metrics::FloatMetric(m, enabledKey).value_or(0))};
          notes->Add(device, std::nullopt, in, {});
        } else {
          notes->Add(device, std::nullopt, {}, noSMART);
        }
      }
      continue;
    }
    Result<bool> healthy = metrics::IsSMARTHealthy(m);
    if (healthy && !*healthy) {
      log.Tracef("CS ID{}: disk {} didn't pass SMART health check", cs.ID, device);
    }
    if (!notes) {
      out.Healths.push_back(DeviceHealth{device, calculateDiskHealth(env.rules, m)});
      continue;
    }
    notes->Begin(device);
    notes->AddInput(
        explain::Input::Plain(enabledName, metrics::FloatMetric(m, enabledKey).value_or(0)));
    if (healthy) {
      notes->AddInput(
          explain::Input::Plain(healthyName, metrics::FloatMetric(m, healthyKey).value_or(0)));
    }
    const double health = smartHealth(env.rules, m, notes);
    out.Healths.push_back(DeviceHealth{device, health});
    notes->SetHealth(health);
  }
  if (notes) noteUnmeasured(*notes, cs, noSMART);
  return out;
}

}  // namespace diskmon::analyzer
