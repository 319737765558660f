// The two gauge families that tell a current health from a kept one, beside
// diskmon_cs_disk_health and with the same labels (node, csid, device; dc
// through the registerer when the service has a data-centre name):
//
//   diskmon_cs_disk_checks_lost   the number of checkers that judged the
//       disk before, in this process's life, and could not judge it at the
//       last scrape for lack of input (its SMART series stopped, say). A
//       checker that never judged the disk does not count: a disk without
//       SMART is not missing anything.
//   diskmon_cs_disk_health_updated_timestamp_seconds   the Unix time of the
//       last scrape that listed the disk. A disk that is gone keeps its last
//       health while the process lives; this says how old that value is.
//
//   auto f = explain::NewInputFamilies(*registerer);
//   if (!f) return Fail(f.error());   // "metrics.Registerer.Register: ..."
//   f->checksLost->Add({node, "7", "sda"}).Set(1);
//   f->healthUpdated->Add({node, "7", "sda"}).Set(1.7e9);
//
// The Analyzer sets both for every device it judges, at every record, in the
// same pass as the health.
#pragma once

#include <string_view>

#include "pkg/platform/error/error.h"
#include "pkg/platform/metrics/encoded_family.h"
#include "pkg/platform/metrics/registry.h"

namespace diskmon::analyzer::explain {

inline constexpr std::string_view kChecksLostMetric = "diskmon_cs_disk_checks_lost";
inline constexpr std::string_view kChecksLostHelp =
    "Checkers that judged the disk before and could not judge it at the last scrape for lack of "
    "input.";
inline constexpr std::string_view kHealthUpdatedMetric =
    "diskmon_cs_disk_health_updated_timestamp_seconds";
inline constexpr std::string_view kHealthUpdatedHelp =
    "Unix time of the last scrape that listed the disk, from which its health is.";

struct InputFamilies {
  metrics::EncodedGaugeFamily* checksLost;     // owned by the registry
  metrics::EncodedGaugeFamily* healthUpdated;  // owned by the registry
};

// Makes both families, with the label names "node", "csid" and "device" in
// that order, and registers them with reg. Fails with the registry's error
// behind "metrics.Registerer.Register: ".
Result<InputFamilies> NewInputFamilies(metrics::Registerer& reg);

}  // namespace diskmon::analyzer::explain
