#include "pkg/platform/metrics/encoded_family.h"

#include <prometheus/check_names.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <numeric>

#include "pkg/platform/metrics/text.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::metrics {
namespace {

// The longest text of a value ("-2.2250738585072014e-308").
constexpr size_t kMaxValueText = 24;

}  // namespace

void EncodedGaugeFamily::Gauge::Set(double v) {
  // Most values are set again unchanged: those need no atomic exchange. A
  // concurrent Set of another value is then ordered after this one.
  if (std::bit_cast<uint64_t>(value_.load(std::memory_order_relaxed)) ==
      std::bit_cast<uint64_t>(v)) {
    return;
  }
  const double old = value_.exchange(v, std::memory_order_relaxed);
  if (std::bit_cast<uint64_t>(old) != std::bit_cast<uint64_t>(v)) family_->changed();
}

EncodedGaugeFamily::EncodedGaugeFamily(std::string name, std::string help,
                                       std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {
  sortedLabels_.resize(labelNames_.size());
  std::iota(sortedLabels_.begin(), sortedLabels_.end(), 0);
  std::stable_sort(sortedLabels_.begin(), sortedLabels_.end(),
                   [&](size_t a, size_t b) { return labelNames_[a] < labelNames_[b]; });
  keyIndex_.resize(labelNames_.size());
  for (size_t j = 0; j < sortedLabels_.size(); ++j) keyIndex_[sortedLabels_[j]] = j;
}

EncodedGaugeFamily::Gauge& EncodedGaugeFamily::Add(std::vector<std::string> values) {
  values.resize(labelNames_.size());
  Key key;
  key.reserve(values.size());
  for (size_t i : sortedLabels_) key.push_back(std::move(values[i]));
  // The map's node is made outside the lock, which covers the insertion
  // only: no allocation while a gather may wait.
  std::map<Key, std::unique_ptr<Gauge>> made;
  made.try_emplace(std::move(key), new Gauge(this));
  // The node keeps its key where it is when it moves into series_.
  auto node = made.extract(made.begin());
  node.mapped()->key_ = &node.key();
  decltype(series_)::insert_return_type res;  // a node not inserted is freed after the lock

  int64_t held = 0;
  {
    sync::MutexLock lock(mu_);
    // Timed from the moment the lock is taken: a wait for a gather's
    // snapshot keeps no gather waiting.
    const auto start = std::chrono::steady_clock::now();
    res = series_.insert(std::move(node));
    held = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start)
               .count();
  }
  Gauge* g = res.position->second.get();
  const bool inserted = res.inserted;
  int64_t longest = longestAddHold_.load(std::memory_order_relaxed);
  while (held > longest && !longestAddHold_.compare_exchange_weak(longest, held)) {
  }
  if (inserted) {
    count_.fetch_add(1, std::memory_order_relaxed);
    changed();
  }
  return *g;
}

std::vector<EncodedGaugeFamily::Gauge*> EncodedGaugeFamily::snapshot() const {
  std::vector<Gauge*> out;
  // Room is made outside the lock; series made meanwhile may need a little
  // more.
  out.reserve(count_.load(std::memory_order_relaxed) + 64);
  sync::MutexLock lock(mu_);
  for (const auto& [key, g] : series_) out.push_back(g.get());
  return out;
}

std::vector<prometheus::MetricFamily> EncodedGaugeFamily::Collect() const {
  prometheus::MetricFamily f{name_, help_, prometheus::MetricType::Gauge, {}};
  for (const Gauge* g : snapshot()) {
    prometheus::ClientMetric m;
    for (size_t i = 0; i < labelNames_.size(); ++i) {
      m.label.push_back({labelNames_[i], (*g->key_)[keyIndex_[i]]});
    }
    m.gauge.value = g->Value();
    f.metric.push_back(std::move(m));
  }
  if (f.metric.empty()) return {};
  return {std::move(f)};
}

std::shared_ptr<const std::string> EncodedGaugeFamily::CollectText(
    const prometheus::Labels& extra) const {
  for (const std::string& n : labelNames_) {
    if (extra.contains(n)) return nullptr;  // a clash: collecting reports it
  }
  if (!encodeMu_.try_lock()) {
    // Another gather encodes now: the text before it, whole; without one,
    // wait for that encoding (textMu_ is never held while taking encodeMu_).
    {
      sync::MutexLock lock(textMu_);
      if (text_.text && text_.extra == extra) return text_.text;
    }
    encodeMu_.lock();
  }
  sync::MutexLock encoding(encodeMu_, sync::kAdoptLock);
  const uint64_t version = version_.load(std::memory_order_acquire);
  {
    sync::MutexLock lock(textMu_);
    if (text_.text && text_.version == version && text_.extra == extra) return text_.text;
  }

  const std::vector<Gauge*> gauges = snapshot();
  if (prefixExtra_ != extra) {
    // Series made later start without a line.
    for (Gauge* g : gauges) {
      g->line_.clear();
      g->lineHasValue_ = false;
    }
    prefixExtra_ = extra;
  }
  auto text = std::make_shared<std::string>();
  if (!gauges.empty()) {
    AppendFamilyHeader(*text, name_, help_, prometheus::MetricType::Gauge);
    // Lines of one family are alike: size the text after the first.
    bool sized = false;
    std::string prefix;
    for (Gauge* g : gauges) {
      if (g->line_.empty()) {
        std::vector<prometheus::ClientMetric::Label> labels;
        labels.reserve(labelNames_.size() + extra.size());
        for (size_t i = 0; i < labelNames_.size(); ++i) {
          labels.push_back({labelNames_[i], (*g->key_)[keyIndex_[i]]});
        }
        for (const auto& [n, v] : extra) labels.push_back({n, v});
        std::stable_sort(labels.begin(), labels.end(),
                         [](const auto& a, const auto& b) { return a.name < b.name; });
        // Kept for every series: sized to the line with the longest value
        // rather than by doubling.
        prefix.clear();
        AppendSampleStart(prefix, name_, labels);
        g->line_.reserve(prefix.size() + kMaxValueText + 1);
        g->line_.assign(prefix);
        g->linePrefixSize_ = g->line_.size();
        g->lineHasValue_ = false;
      }
      const double value = g->Value();
      const uint64_t bits = std::bit_cast<uint64_t>(value);
      if (!g->lineHasValue_ || g->lineBits_ != bits) {
        g->line_.resize(g->linePrefixSize_);
        strconv::AppendFloatG(g->line_, value);
        g->line_.push_back('\n');
        g->lineBits_ = bits;
        g->lineHasValue_ = true;
      }
      text->append(g->line_);
      if (!sized) {
        sized = true;
        text->reserve(text->size() * gauges.size() * 9 / 8);
      }
    }
  }
  std::shared_ptr<const std::string> out = std::move(text);
  sync::MutexLock lock(textMu_);
  text_ = encoded{version, extra, out};
  return out;
}

Result<EncodedGaugeFamily*> NewEncodedGaugeFamily(Registerer& reg, const std::string& name,
                                                  const std::string& help,
                                                  std::vector<std::string> labelNames) {
  if (!prometheus::CheckMetricName(name))
    return Fail(Errorf("invalid metric name {}", strconv::Quote(name)));
  for (const std::string& l : labelNames) {
    if (!prometheus::CheckLabelName(l))
      return Fail(Errorf("invalid label name {}", strconv::Quote(l)));
  }
  auto family = std::make_shared<EncodedGaugeFamily>(name, help, std::move(labelNames));
  EncodedGaugeFamily* out = family.get();
  if (Error err = reg.Register(std::move(family))) return Fail(err);
  return out;
}

}  // namespace diskmon::metrics
