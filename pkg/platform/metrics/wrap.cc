/*
 * Adds constant labels by decorating collectables on their way to another registerer. Register
 * first checks the label names and does a trial collection to find clashes, then hands inner a
 * LabelingCollector that holds the original. From then on each collection passes through that
 * decorator, which adds the labels to the result. Wrappers can be nested, each adding its own
 * layer.
 */
#include "pkg/platform/metrics/wrap.h"

#include <prometheus/check_names.h>

#include <exception>
#include <utility>

#include "pkg/platform/metrics/collector.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::metrics {
namespace {

// Collects inner and adds the constant labels to each metric; hands on the
// ready-made text of an inner TextCollector, made with the labels added.
class LabelingCollector : public TextCollector {
 public:
  LabelingCollector(prometheus::Labels labels, std::shared_ptr<prometheus::Collectable> inner)
      : labels_(std::move(labels)), inner_(std::move(inner)) {}

  // The labels go onto the returned families, not into inner's own state. No clash check happens
  // here, so a metric that gained one of these names after registration leaves with that name
  // twice.
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> families = inner_->Collect();
    for (prometheus::MetricFamily& f : families) {
      for (prometheus::ClientMetric& m : f.metric) {
        for (const auto& [name, value] : labels_) m.label.push_back({name, value});
      }
    }
    return families;
  }

  std::vector<std::string> Describe() const override {
    if (const auto* col = dynamic_cast<const Collector*>(inner_.get())) return col->Describe();
    return {};
  }

  // Each Register makes a new decorator, so its own address would hide a repeated collectable.
  // Passing on the inner identity lets duplicates be seen through any number of layers.
  const void* Identity() const override { return IdentityOf(*inner_); }

  // Null means that no ready-made text is available. In nested decorators the labels pile up on
  // the way in: a layer with dc, called with no extra labels, passes {dc} to a layer with zone,
  // which passes {dc, zone} on.
  std::shared_ptr<const std::string> CollectText(const prometheus::Labels& extra) const override {
    const auto* tc = dynamic_cast<const TextCollector*>(inner_.get());
    if (tc == nullptr) return nullptr;
    prometheus::Labels all = labels_;
    for (const auto& [name, value] : extra) {
      if (!all.emplace(name, value).second) return nullptr;  // a clash: collecting reports it
    }
    return tc->CollectText(all);
  }

 private:
  // Constant after construction.
  const prometheus::Labels labels_;
  const std::shared_ptr<prometheus::Collectable> inner_;
};

class WrappingRegisterer : public Registerer {
 public:
  WrappingRegisterer(prometheus::Labels labels, std::shared_ptr<Registerer> inner)
      : labels_(std::move(labels)), inner_(std::move(inner)) {}

  // Forwarding to inner is the last step, so a failed check registers nothing.
  Error Register(std::shared_ptr<prometheus::Collectable> c) override {
    if (!c) return Error::New("cannot register a null metrics collector");
    for (const auto& [name, value] : labels_) {
      if (!prometheus::CheckLabelName(name)) {
        return Errorf("invalid constant label name {}", strconv::Quote(name));
      }
    }
    std::vector<prometheus::MetricFamily> families;
    try {
      // This trial run sees only the metrics that exist now. An empty family passes, even if a
      // clashing label is added to it later.
      families = c->Collect();
    } catch (const std::exception& e) {
      return Errorf("collecting metrics failed: {}", e.what());
    }
    for (const prometheus::MetricFamily& f : families) {
      for (const prometheus::ClientMetric& m : f.metric) {
        for (const auto& l : m.label) {
          if (labels_.contains(l.name)) {
            return Errorf("metric {} already has the constant label name {}",
                          strconv::Quote(f.name), strconv::Quote(l.name));
          }
        }
      }
    }
    // The labels are copied because this registerer may be used again. The collectable is moved
    // only here, after the trial collection has used it.
    return inner_->Register(std::make_shared<LabelingCollector>(labels_, std::move(c)));
  }

 private:
  // Constant after construction.
  const prometheus::Labels labels_;
  const std::shared_ptr<Registerer> inner_;
};

}  // namespace

// Label names are not checked here, as there is no Error to return; a bad one shows up at each
// Register.
std::shared_ptr<Registerer> WrapRegistererWith(prometheus::Labels constant_labels,
                                               std::shared_ptr<Registerer> inner) {
  return std::make_shared<WrappingRegisterer>(std::move(constant_labels), std::move(inner));
}

}  // namespace diskmon::metrics
