// A Registerer that adds constant labels.
//
//   auto reg = metrics::WrapRegistererWith({{"dc", "dc1"}}, registry);
//   reg->Register(collector);   // its metrics carry dc="dc1" when gathered
//
// Every metric of every collectable registered through the wrapper is
// exposed with the constant labels added. The wrapper itself holds no
// metrics: it registers a decorated collectable with inner, so the inner
// registry's rules (duplicates, name clashes) apply, and registering the same
// collectable again through any wrapper counts as a duplicate. Register fails
// when a constant label name is invalid or when the collectable already has
// one of the constant labels on a metric. Safe for concurrent use if inner
// is.
#pragma once

#include <prometheus/labels.h>

#include <memory>

#include "pkg/platform/metrics/registry.h"

namespace diskmon::metrics {

std::shared_ptr<Registerer> WrapRegistererWith(prometheus::Labels constant_labels,
                                               std::shared_ptr<Registerer> inner);

}  // namespace diskmon::metrics
