// The metrics registry: the place where components register the metrics they
// export, and from which the metrics endpoint gathers them.
//
//   auto registry = std::make_shared<metrics::Registry>();
//   if (Error err = registry->Register(collector)) ...;   // a name clash
//   Result<std::vector<prometheus::MetricFamily>> families = registry->Gather();
//   std::string body = metrics::SerializeText(*families);
//
// Components see only a Registerer (which may also be a wrapper that adds
// constant labels, see wrap.h); the endpoint sees only a Gatherer.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/platform/error/error.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::metrics {

// Accepts collectables whose metrics are then exposed.
class Registerer {
 public:
  virtual ~Registerer() = default;
  // Registers c. Fails, and registers nothing, when c is null, is already
  // registered, or would expose a family name that is already taken or not a
  // valid metric name.
  virtual Error Register(std::shared_ptr<prometheus::Collectable> c) = 0;
};

// Hands out the current state of all registered metrics.
class Gatherer {
 public:
  virtual ~Gatherer() = default;
  virtual Result<std::vector<prometheus::MetricFamily>> Gather() = 0;
};

// One part of a text exposition: text made for one gather, or text that a
// collector keeps ready-made and shares with every gather until it changes.
struct TextPart {
  std::string own{};
  std::shared_ptr<const std::string> shared{};

  std::string_view View() const { return shared ? std::string_view(*shared) : own; }
};

// Hands out the text exposition of all registered metrics.
class TextGatherer {
 public:
  virtual ~TextGatherer() = default;
  // SerializeText (text.h) of what Gather gives, in parts whose
  // concatenation is that text byte for byte; the ready-made text of a
  // TextCollector (collector.h) is one shared part, not a copy. Fails when
  // Gather would.
  virtual Result<std::vector<TextPart>> GatherText() = 0;
};

// Registerer and Gatherer over one set of collectables. Safe for concurrent
// use: Register and Gather may run at the same time from any threads.
//
// Register learns the names a collectable exposes from Describe() when it is
// a Collector, and by collecting it once in any case. A collectable is never
// unregistered; the registry keeps it alive as long as the registry lives.
//
// Gather collects every collectable, merges families of the same name, and
// returns the families sorted by name; the labels of each metric are sorted
// by name and the metrics of a family by their label values, so the result
// is deterministic. It fails, returning no families, when the collected
// metrics are inconsistent: families of the same name with another type or
// help text, two metrics of one family with the same labels, a label name
// twice in one metric, or an invalid metric or label name.
class Registry : public Registerer, public Gatherer, public TextGatherer {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Error Register(std::shared_ptr<prometheus::Collectable> c) override;
  Result<std::vector<prometheus::MetricFamily>> Gather() override;
  Result<std::vector<TextPart>> GatherText() override;

 private:
  struct Entry {
    std::shared_ptr<prometheus::Collectable> collectable;
    const void* identity;
  };

  std::vector<Entry> entries() const;

  mutable sync::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::set<std::string> names_ GUARDED_BY(mu_);
};

}  // namespace diskmon::metrics
