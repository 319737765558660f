/*
 * Builds an empty gauge family inside a collector and passes that collector to a registerer. The
 * name is checked first, exceptions from construction become errors, and on success the caller
 * gets a bare pointer into the collector, valid only as long as the collector lives.
 */
#include "pkg/platform/metrics/gauge.h"

#include <prometheus/check_names.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <exception>
#include <memory>
#include <utility>

#include "pkg/platform/metrics/collector.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::metrics {
namespace {

// Exposes one family and claims its name even while it is empty.
class GaugeFamilyCollector : public Collector {
 public:
  GaugeFamilyCollector(std::string name, std::string help)
      : name_(std::move(name)), family_(name_, help, {}) {}

  std::vector<prometheus::MetricFamily> Collect() const override { return family_.Collect(); }
  std::vector<std::string> Describe() const override { return {name_}; }

  prometheus::Family<prometheus::Gauge>* family() { return &family_; }

 private:
  // Declared before family_, whose initializer reads name_ after the constructor argument has been
  // moved from.
  const std::string name_;
  prometheus::Family<prometheus::Gauge> family_;
};

}  // namespace

Result<prometheus::Family<prometheus::Gauge>*> NewGaugeFamily(Registerer& reg,
                                                              const std::string& name,
                                                              const std::string& help) {
  if (!prometheus::CheckMetricName(name))
    return Fail(Errorf("invalid metric name {}", strconv::Quote(name)));
  std::shared_ptr<GaugeFamilyCollector> c;
  try {
    c = std::make_shared<GaugeFamilyCollector>(name, help);
  } catch (const std::exception& e) {
    return Fail(Errorf("creating gauge family {}: {}", strconv::Quote(name), e.what()));
  }
  // Fetched while c still points at the collector; the next line moves c away.
  prometheus::Family<prometheus::Gauge>* family = c->family();
  if (Error err = reg.Register(std::move(c))) return Fail(err);
  return family;
}

}  // namespace diskmon::metrics
