// Metric values and the maps that hold them in a CS record.
//
// A Metric is one value of one of two kinds: a number (MetricSingleValue) or
// a text (MetricString), each with a human-readable description. Metrics maps
// metric keys to values, at most one per key:
//
//   Metrics m;
//   m.Set("cs_op_time", MetricSingleValue{"The mean time per IO request", 0.5});
//   if (std::optional<Metric> v = m.Find("cs_op_time")) FloatValue(*v);  // 0.5
//   for (auto [key, metric] : m) fmt::print("{}{}\n", key, metric.String());
//
// Storage. A record of a large cluster holds millions of values, almost all
// of them numbers under a handful of keys with fixed descriptions, so a
// Metrics stores per value only a pointer to an interned (key, description,
// kind) entry and the number or an owned text: 16 bytes. Interned entries
// live for the whole process; keys and descriptions are meant to be the
// fixed texts of the metric queriers, not data.
//
// Views. The MetricSingleValue and MetricString read out of a Metrics refer
// to texts held by that Metrics (or by the process-wide intern table): they
// stay valid as long as the Metrics lives unchanged. Records are never
// changed once published, so a reader holding the record may keep them.
//
// A Metrics is not safe for concurrent writes; concurrent reads are fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace diskmon::json {
class Writer;
}

namespace diskmon::monitor {

// A number metric value.
struct MetricSingleValue {
  std::string_view Description;
  double Value = 0;

  // "{<description>} <value>" with the value in fixed-point notation with six
  // decimals ("{The mean time per IO request} 0.500000"); NaN and the
  // infinities print as NaN, +Inf and -Inf.
  std::string String() const;
};

// A text metric value.
struct MetricString {
  std::string_view Description;
  std::string_view Value;

  // "{<description>} <value>".
  std::string String() const;
};

// One metric value of either kind.
class Metric {
 public:
  Metric(MetricSingleValue v) : v_(v) {}
  Metric(MetricString v) : v_(v) {}

  bool IsSingleValue() const { return std::holds_alternative<MetricSingleValue>(v_); }
  bool IsString() const { return std::holds_alternative<MetricString>(v_); }
  // The value as that kind, or nullptr when it is of the other kind.
  const MetricSingleValue* AsSingleValue() const { return std::get_if<MetricSingleValue>(&v_); }
  const MetricString* AsString() const { return std::get_if<MetricString>(&v_); }

  std::string_view Description() const;
  // The text form of the value's kind.
  std::string String() const;

 private:
  std::variant<MetricSingleValue, MetricString> v_;
};

// The Value of a MetricSingleValue. Calling it on a MetricString is a
// programming error (asserted); each key has one fixed kind.
double FloatValue(const Metric& m);
// The Value of a MetricString. Calling it on a MetricSingleValue is a
// programming error (asserted).
std::string_view StringValue(const Metric& m);

namespace metrics_internal {

enum class Kind : uint8_t { kSingleValue, kString };

// An interned (key, description, kind) triple. keyID is the same for every
// triple with the same key.
struct Name {
  std::string key;
  std::string description;
  Kind kind;
  uint32_t keyID;
};

// The process-wide entry for the triple, created on first use. Safe for
// concurrent use.
const Name* Intern(std::string_view key, std::string_view description, Kind kind);
// The keyID that every Name with this key has or will have; made now when
// no Name with the key exists yet. Safe for concurrent use.
uint32_t KeyID(std::string_view key);
// The number of distinct keys of the Names interned so far.
uint32_t KeyCount();

}  // namespace metrics_internal

// A metric key looked up once, for readers that ask many maps for the same
// key: finding it compares a number per value instead of a text.
//
//   static const MetricKey kOpTime("cs_op_time");
//   if (std::optional<Metric> v = cs.Metrics.Find(kOpTime)) ...
class MetricKey {
 public:
  explicit MetricKey(std::string_view key) : text_(key), id_(metrics_internal::KeyID(key)) {}

  std::string_view Text() const { return text_; }
  uint32_t ID() const { return id_; }

 private:
  std::string text_;
  uint32_t id_;
};

// A map from metric key to Metric.
class Metrics {
 public:
  // One entry as seen when iterating.
  struct Item {
    std::string_view key;
    Metric metric;
  };

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Item;

    Iterator() = default;
    Item operator*() const { return m_->itemAt(i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }

   private:
    friend class Metrics;
    Iterator(const Metrics* m, size_t i) : m_(m), i_(i) {}
    const Metrics* m_ = nullptr;
    size_t i_ = 0;
  };

  Metrics() = default;
  Metrics(const Metrics& other);
  Metrics(Metrics&& other) noexcept : entries_(std::move(other.entries_)) {
    other.entries_.clear();
  }
  Metrics& operator=(Metrics other) noexcept {
    std::swap(entries_, other.entries_);
    return *this;
  }
  ~Metrics();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Makes room for n values in all.
  void Reserve(size_t n) { entries_.reserve(n); }
  // Gives back the room reserved beyond the values held.
  void ShrinkToFit() { entries_.shrink_to_fit(); }

  // The value stored under key.
  std::optional<Metric> Find(std::string_view key) const;
  std::optional<Metric> Find(const MetricKey& key) const;
  bool Contains(std::string_view key) const { return indexOf(key) >= 0; }
  bool Contains(const MetricKey& key) const { return indexOfKeyID(key.ID()) >= 0; }

  // Stores m under key, replacing any value of key.
  void Set(std::string_view key, const Metric& m);
  // Stores a number under key unless key already holds a value; false (and
  // nothing stored) when it does.
  bool Add(std::string_view key, const MetricSingleValue& m);
  // Set and Add of a number for a name interned before (metrics_internal::
  // Intern of kind kSingleValue): the same, without looking up the texts.
  void Set(const metrics_internal::Name* name, double value);
  bool Add(const metrics_internal::Name* name, double value);
  // Set of a text for a name interned before (of kind kString).
  void SetText(const metrics_internal::Name* name, std::string_view value);

  // The entries in no particular order (walks of one unchanged map repeat
  // the same order).
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, entries_.size()); }

  // Calls f(keyID, value) for every number value, in iteration order, where
  // keyID is the MetricKey ID of its key: for a reader that looks for many
  // keys in one map, one walk instead of one per key.
  template <class F>
  void ForEachNumber(F&& f) const {
    for (const Entry& e : entries_) {
      if (e.name->kind == metrics_internal::Kind::kSingleValue) f(e.name->keyID, e.number);
    }
  }

  // One line "<key><metric text>\n" per entry, in iteration order.
  void AppendText(std::string& out) const;
  // {"<key>":{"description":...,"value":...},...} with the keys in ascending
  // order; a number value as a JSON number, a text as a JSON string.
  void AppendJSON(json::Writer& w) const;

 private:
  struct Entry {
    const metrics_internal::Name* name;
    union {
      double number;
      std::string* text;  // owned; for names of kind kString
    };
  };

  Item itemAt(size_t i) const;
  // The index of key's entry, or -1.
  ptrdiff_t indexOf(std::string_view key) const;
  ptrdiff_t indexOfKeyID(uint32_t keyID) const;
  void append(Entry e);
  // Replaces the entry of e's key, or appends e.
  void put(Entry e);
  static void release(Entry& e);

  std::vector<Entry> entries_;
};

// Device name -> Metrics, kept sorted by device name.
class DevicesMetrics {
 public:
  using Entry = std::pair<std::string, Metrics>;
  using const_iterator = std::vector<Entry>::const_iterator;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The metrics of device, or nullptr when it has none.
  const Metrics* Find(std::string_view device) const;
  // The metrics of device, inserted empty when absent. capacityHint is how
  // many devices the map is expected to hold in the end; it saves
  // reallocations as the map grows.
  Metrics& FindOrInsert(std::string_view device, size_t capacityHint = 0);
  // Makes room for n devices in all.
  void Reserve(size_t n) { entries_.reserve(n); }

  // The entries in ascending order of device name.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // {"<device>":{...metrics...},...} in ascending device order.
  void AppendJSON(json::Writer& w) const;

  // Gives back the room reserved beyond what the map and each device's
  // Metrics hold.
  void ShrinkToFit();

 private:
  std::vector<Entry> entries_;
};

}  // namespace diskmon::monitor
