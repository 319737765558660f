#include "pkg/analyzer/smart_disk_checker.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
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

// The metric keys the checker explains its judgement with, each in a slot
// of a device's readings: the two switches, then the keys of every row as
// the row's value function reads them (the last present key counts, or, for
// a sum, every present key adds up).
class smartKeys {
 public:
  static constexpr size_t kEnabled = 0;
  static constexpr size_t kHealthy = 1;
  static constexpr size_t kSlots = 14;

  struct row {
    int id;
    querier value;  // the row's value function, which reads the same keys
    bool sum;
    // The wear-out indicator: the row's value is 100 minus it, and a disk
    // without it is an HDD, for which it is not missing.
    bool wearout;
    size_t first;  // slot
    size_t count;
  };

  static const smartKeys& get() {
    static const smartKeys* k = new smartKeys();
    return *k;
  }

  explain::Name name(size_t slot) const { return names_[slot]; }
  const row* rowOf(int id) const {
    for (const row& r : rows_) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  // The slot of a key, or -1.
  int slotOf(uint32_t keyID) const { return keyID < slots_.size() ? slots_[keyID] : -1; }

 private:
  smartKeys() {
    add("smart_device_enabled");
    add("smart_device_healthy");
    addRow(5, getReallocatedSectorsCount, false, false,
           {"smart_reallocated_sector_ct", "smart_scsi_reallocated_sector_ct"});
    addRow(187, getReportedUncorrectableErrors, true, false,
           {"smart_reported_uncorrect", "smart_scsi_write_errors_uncorrected",
            "smart_scsi_read_errors_uncorrected", "smart_scsi_verify_errors_uncorrected"});
    addRow(188, getCommandTimeout, false, false, {"smart_command_timeout"});
    addRow(197, getCurrentPendingSectorsCount, false, false, {"smart_current_pending_sector"});
    addRow(198, getOfflineUncorrectableSectorsCount, false, false, {"smart_offline_uncorrectable"});
    addRow(233, getMediaWearoutIndicator, false, true,
           {"smart_media_wearout_indicator", "smart_nvme_intel_wear_leveling"});
  }
  void add(std::string_view key) {
    const uint32_t id = monitor::MetricKey(key).ID();
    if (slots_.size() <= id) slots_.resize(id + 1, -1);
    slots_[id] = static_cast<int>(names_.size());
    names_.emplace_back(key);
  }
  void addRow(int id, querier value, bool sum, bool wearout,
              std::initializer_list<std::string_view> keys) {
    rows_.push_back(row{id, value, sum, wearout, names_.size(), keys.size()});
    for (std::string_view k : keys) add(k);
  }

  std::vector<explain::Name> names_;  // by slot
  std::vector<int> slots_;            // by key ID
  std::vector<row> rows_;
};

// The values of one device under the keys of smartKeys, read in one walk.
struct smartReadings {
  double value[smartKeys::kSlots];
  bool present[smartKeys::kSlots] = {};

  smartReadings(const smartKeys& keys, const monitor::Metrics& m) {
    m.ForEachNumber([&](uint32_t keyID, double v) {
      const int slot = keys.slotOf(keyID);
      if (slot < 0) return;
      value[slot] = v;
      present[slot] = true;
    });
  }
};

// The value row's function reads from the same keys: the last present key,
// or the sum of the present ones; 100 minus the wear-out indicator; 0 when
// none is present. The monitor stores only numbers under these keys, so the
// walk sees every value the function would find.
double rowValue(const smartKeys::row& row, const smartReadings& r) {
  double sum = 0;
  const double* last = nullptr;
  for (size_t slot = row.first; slot < row.first + row.count; ++slot) {
    if (!r.present[slot]) continue;
    sum += r.value[slot];
    last = &r.value[slot];
  }
  if (row.sum) return sum;
  if (last == nullptr) return 0;
  return row.wearout ? 100 - *last : *last;
}

// Notes the inputs of row for attribute a: each key it read, as a line
// from 0 (no penalty) to the value at which the penalty reaches the row's
// limit; for the wear-out indicator from 100 down. Its first key as missing
// when it read none.
void noteRow(Notes& notes, const smartKeys& keys, const smartReadings& r, const smartKeys::row& row,
             const attribute& a) {
  // The value at which the penalty reaches the limit; never, with no weight.
  const double full = a.Weight != 0 ? a.Limit / a.Weight : std::numeric_limits<double>::infinity();
  auto input = [&](size_t slot) {
    return row.wearout ? explain::Input::Pair(keys.name(slot), r.value[slot], 100, 100 - full)
                       : explain::Input::Pair(keys.name(slot), r.value[slot], 0, full);
  };
  size_t last = smartKeys::kSlots;
  for (size_t slot = row.first; slot < row.first + row.count; ++slot) {
    if (!r.present[slot]) continue;
    if (row.sum) notes.AddInput(input(slot));
    last = slot;
  }
  if (last == smartKeys::kSlots) {
    if (!row.wearout) notes.AddMissing(keys.name(row.first));
  } else if (!row.sum) {
    notes.AddInput(input(last));
  }
}

// The SMART health of one device, as calculateDiskHealth gives it. With
// readings (the device's values under the checker's keys) a row whose value
// function is the built-in one of its ID takes its value from them, and,
// when notes is set too, notes the inputs it read and the rows it found no
// value for.
double smartHealth(const Rules& rules, const monitor::Metrics& m, const smartReadings* readings,
                   Notes* notes) {
  const smartKeys& keys = smartKeys::get();
  if (notes) {
    for (size_t slot : {smartKeys::kEnabled, smartKeys::kHealthy}) {
      if (readings->present[slot]) {
        notes->AddInput(explain::Input::Plain(keys.name(slot), readings->value[slot]));
      }
    }
  }
  double health = 1;
  int count = 0;
  for (const auto& [id, a] : rules.smartAttributes) {
    const smartKeys::row* row = readings ? keys.rowOf(a.ID) : nullptr;
    const double value =
        row != nullptr && row->value == a.Value ? rowValue(*row, *readings) : a.Value(m);
    const double penalty = std::min(a.Limit, value * a.Weight);
    const double factor = 1 - penalty / 100;
    health *= factor;
    if (factor < 1) ++count;
    if (notes && row != nullptr) noteRow(*notes, keys, *readings, *row, a);
  }
  if (count > 1) health *= std::pow(0.8, count - 1);
  return health;
}

}  // namespace

double calculateDiskHealth(const Rules& rules, const monitor::Metrics& m) {
  return smartHealth(rules, m, nullptr, nullptr);
}

CheckResult checkSMART(const Context&, const log::Logger& log, const CheckEnv& env,
                       const monitor::CS& cs) {
  static const explain::Name enabledName("smart_device_enabled");
  CheckResult out;
  Notes* notes = env.notes;
  const explain::Name noSMART[] = {enabledName};
  const smartKeys& keys = smartKeys::get();
  for (const auto& [device, m] : cs.DevicesMetrics) {
    // With notes, every value the checker reads comes from one walk over
    // the device's metrics.
    std::optional<smartReadings> readings;
    if (notes) readings.emplace(keys, m);
    auto positive = [&](size_t slot, const auto& read) -> Result<bool> {
      if (!readings) return read(m);
      if (!readings->present[slot]) return Fail(metrics::ErrMetricNotAvailable());
      return readings->value[slot] > 0;
    };
    Result<bool> enabled = positive(smartKeys::kEnabled, metrics::IsSMARTEnabled);
    if (!enabled || !*enabled) {
      if (notes) {
        if (enabled) {
          // SMART is off: nothing is missing.
          const explain::Input in[] = {
              explain::Input::Plain(enabledName, readings->value[smartKeys::kEnabled])};
          notes->Add(device, std::nullopt, in, {});
        } else {
          notes->Add(device, std::nullopt, {}, noSMART);
        }
      }
      continue;
    }
    Result<bool> healthy = positive(smartKeys::kHealthy, metrics::IsSMARTHealthy);
    if (healthy && !*healthy) {
      log.Tracef("CS ID{}: disk {} didn't pass SMART health check", cs.ID, device);
    }
    if (notes) notes->Begin(device);
    const double health = smartHealth(env.rules, m, readings ? &*readings : nullptr, notes);
    out.Healths.push_back(DeviceHealth{device, health});
    if (notes) notes->SetHealth(health);
  }
  if (notes) noteUnmeasured(*notes, cs, noSMART);
  return out;
}

}  // namespace diskmon::analyzer
