// A gauge family whose text exposition is kept ready-made.
//
//   auto health = metrics::NewEncodedGaugeFamily(reg, "diskmon_cs_disk_health", "Health.",
//                                                {"node", "csid", "device"});
//   if (!health) return Fail(health.error());
//   metrics::EncodedGaugeFamily::Gauge& g = (*health)->Add({node, "1025", "sda"});
//   g.Set(0.5);
//
// The family is made for many series that change together (a value per disk,
// set once per scrape) and are read rarely (a scrape of /metrics every few
// seconds): setting a gauge is one atomic store and takes no lock; making a
// new series takes the family's lock for one ordered insertion, never for a
// rehash or a walk over the family. A gather encodes the text once per change
// of the values (writing out again only the values that changed) and hands
// the same bytes to every gather until the next change; a gather that comes
// while another one encodes takes the text encoded before, whole, and does
// not wait. Series are never removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/error/error.h"
#include "pkg/platform/metrics/collector.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::metrics {

class EncodedGaugeFamily final : public TextCollector {
 public:
  class Gauge {
   public:
    void Set(double v);
    double Value() const { return value_.load(std::memory_order_relaxed); }

   private:
    friend class EncodedGaugeFamily;
    explicit Gauge(EncodedGaugeFamily* family) : family_(family) {}

    EncodedGaugeFamily* const family_;
    // The label values: the key of the series in the family's map (in the
    // order of the sorted label names), which lives as long as the gauge.
    const std::vector<std::string>* key_ = nullptr;
    std::atomic<double> value_{0};
    // The series' line for the labels of prefixExtra_: up to the value
    // (linePrefixSize_ bytes), then the value lineBits_ written out, when
    // lineHasValue_; a value set again unchanged is not written out again.
    // Touched only by the gather that holds encodeMu_.
    std::string line_;
    size_t linePrefixSize_ = 0;
    uint64_t lineBits_ = 0;
    bool lineHasValue_ = false;
  };

  // labelNames: the label names of every series, in their declared order.
  EncodedGaugeFamily(std::string name, std::string help, std::vector<std::string> labelNames);
  EncodedGaugeFamily(const EncodedGaugeFamily&) = delete;
  EncodedGaugeFamily& operator=(const EncodedGaugeFamily&) = delete;

  // The gauge of these label values (one per label name, in their order),
  // made at 0 when new. It stays valid as long as the family.
  Gauge& Add(std::vector<std::string> values);

  std::vector<prometheus::MetricFamily> Collect() const override;
  std::vector<std::string> Describe() const override { return {name_}; }
  std::shared_ptr<const std::string> CollectText(const prometheus::Labels& extra) const override;

  // The longest time Add has held the family's lock so far, in nanoseconds:
  // how long it may have kept a gather waiting.
  int64_t LongestAddHoldNanosForTest() const { return longestAddHold_.load(); }

 private:
  // Label values in the order of the sorted label names: the order of lines.
  using Key = std::vector<std::string>;

  // Every series in line order. Guarded by mu_.
  std::vector<Gauge*> snapshot() const;
  void changed() { version_.fetch_add(1, std::memory_order_release); }

  // Constant after construction.
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labelNames_;
  std::vector<size_t> sortedLabels_;  // indices of labelNames_ sorted by name
  std::vector<size_t> keyIndex_;      // per label name, its index in a Key

  mutable sync::Mutex mu_;
  std::map<Key, std::unique_ptr<Gauge>> series_ GUARDED_BY(mu_);

  // Bumped by every change of a value and every new series.
  std::atomic<uint64_t> version_{1};
  std::atomic<int64_t> longestAddHold_{0};
  std::atomic<size_t> count_{0};  // series made

  // The last encoding. encodeMu_ is held by the one gather that encodes;
  // text_ is guarded by textMu_, which is held only to swap or copy it.
  struct encoded {
    uint64_t version = 0;
    prometheus::Labels extra;
    std::shared_ptr<const std::string> text;
  };
  mutable sync::Mutex encodeMu_;
  mutable sync::Mutex textMu_;
  mutable encoded text_ GUARDED_BY(textMu_);
  // The extra labels of the cached prefixes.
  mutable prometheus::Labels prefixExtra_ GUARDED_BY(encodeMu_);
};

// A new encoded gauge family registered through reg. Fails when the name or a
// label name is invalid or registration fails. The registry owns the family.
Result<EncodedGaugeFamily*> NewEncodedGaugeFamily(Registerer& reg, const std::string& name,
                                                  const std::string& help,
                                                  std::vector<std::string> labelNames);

}  // namespace diskmon::metrics
