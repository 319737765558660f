#include "pkg/analyzer/scsi_failures_checker.h"

#include <algorithm>

#include "pkg/analyzer/config.h"
#include "pkg/analyzer/metrics/disk.h"

namespace diskmon::analyzer {
namespace {

const explain::Name& failuresName() {
  static const explain::Name n("scsi_failures");
  return n;
}

// The notes of a CS of which some device lacks the count: no device is
// judged; each shows its count, or that it has none.
void noteUnjudged(Notes& notes, const monitor::CS& cs, double limit) {
  const explain::Name missing[] = {failuresName()};
  for (const auto& [device, m] : cs.DevicesMetrics) {
    if (Result<double> count = metrics::GetSCSIFailures(m)) {
      const explain::Input in[] = {explain::Input::WithLimit(failuresName(), *count, limit)};
      notes.Add(device, std::nullopt, in, {});
    } else {
      notes.Add(device, std::nullopt, {}, missing);
    }
  }
  noteUnmeasured(notes, cs, missing);
}

}  // namespace

CheckResult checkSCSIFailures(const Context&, const log::Logger&, const CheckEnv& env,
                              const monitor::CS& cs) {
  const AnalyzersConfig::scsiSection& cfg = env.rules.analyzersConfig.SCSIFailures;
  CheckResult out;
  out.Healths.reserve(cs.DevicesMetrics.size());
  Notes* notes = env.notes;
  const size_t noted = notes ? notes->Devices().size() : 0;
  for (const auto& [device, m] : cs.DevicesMetrics) {
    Result<double> count = metrics::GetSCSIFailures(m);
    if (!count) {
      if (notes) {
        notes->Truncate(noted);
        noteUnjudged(*notes, cs, cfg.Limit);
      }
      return {};
    }
    const double penalty = std::min(cfg.Limit, *count * cfg.Weight);
    const double health = 1 - penalty / 100;
    out.Healths.push_back(DeviceHealth{device, health});
    if (notes) {
      const explain::Input in[] = {explain::Input::WithLimit(failuresName(), *count, cfg.Limit)};
      notes->Add(device, health, in, {});
    }
  }
  if (notes) {
    const explain::Name missing[] = {failuresName()};
    noteUnmeasured(*notes, cs, missing);
  }
  return out;
}

}  // namespace diskmon::analyzer
