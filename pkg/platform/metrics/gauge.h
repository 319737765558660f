// Gauge families registered in one step.
//
//   auto health = metrics::NewGaugeFamily(registerer, "diskmon_cs_disk_health",
//                                         "Health of the disk, 0 failed, 1 healthy.");
//   if (!health) return Fail(health.error());
//   (*health)->Add({{"csid", "1025"}, {"device", "sda"}}).Set(0.5);
//
// The family is owned by the registry it ends up in and stays valid as long as
// that registry lives. Its name is claimed at registration, before it has any
// gauge. Family and Gauge are safe to use from any thread while the registry
// gathers; Family::Add throws std::invalid_argument for invalid label names,
// which callers with fixed label names need not guard against.
#pragma once

#include <string>

#include "pkg/platform/error/error.h"
#include "pkg/platform/metrics/registry.h"

namespace prometheus {
class Gauge;
template <typename T>
class Family;
}  // namespace prometheus

namespace diskmon::metrics {

// A new, empty gauge family registered through reg. Fails when the name is not
// a valid metric name or registration fails.
Result<prometheus::Family<prometheus::Gauge>*> NewGaugeFamily(Registerer& reg,
                                                              const std::string& name,
                                                              const std::string& help);

}  // namespace diskmon::metrics
