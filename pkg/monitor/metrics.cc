/*
 * Holds the metric values of a record as small entries, each pointing to a process-wide interned
 * name and carrying either a number or an owned text. Storing by text first goes through Intern,
 * which answers from a per-thread cache or a mutex-guarded table; from there on entries are
 * matched by the name's keyID. The name's kind alone tells which union member of an entry is live,
 * so copying, releasing and printing all branch on it. DevicesMetrics keeps such maps in a vector
 * sorted by device name, searched by bisection.
 */
#include "pkg/monitor/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <deque>
#include <unordered_map>

#include "pkg/platform/json/writer.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::monitor {

using metrics_internal::Kind;
using metrics_internal::Name;

namespace {

// NaN and the infinities are handled first because fmt would spell them nan and inf. Small values
// round away: 0.0000001 prints as 0.000000.
void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
  } else {
    fmt::format_to(std::back_inserter(out), "{:.6f}", v);
  }
}

struct InternTable {
  sync::Mutex mu;
  // Entries never move or die.
  std::deque<Name> names GUARDED_BY(mu);
  // Keyed by key, NUL, description, NUL and the kind byte, as Intern builds it.
  std::unordered_map<std::string, const Name*> byTriple GUARDED_BY(mu);
  // The ID of every key a Name was interned with or KeyID was asked for, and
  // whether a Name has it.
  struct keyInfo {
    uint32_t id;
    // False while only KeyID has asked for the key, so that KeyCount leaves it out.
    bool named;
  };
  std::unordered_map<std::string, keyInfo> keys GUARDED_BY(mu);
  uint32_t namedKeys GUARDED_BY(mu) = 0;
};

InternTable& internTable() {
  static InternTable* t = new InternTable;  // never destroyed: entries outlive every record
  return *t;
}

// Each writer stores many values of one key in a row; remembering the last
// entry spares the lock for all but the first.
thread_local const Name* lastInterned = nullptr;

// A copy of namedKeys, written under the table's lock, so that KeyCount can read it without taking
// the lock.
std::atomic<uint32_t> keyCount{0};

}  // namespace

namespace metrics_internal {

const Name* Intern(std::string_view key, std::string_view description, Kind kind) {
  const Name* last = lastInterned;
  // Reading the cached entry needs no lock, since a Name is not changed after it is added to the
  // table.
  if (last != nullptr && last->kind == kind && last->key == key &&
      last->description == description) {
    return last;
  }
  // The separators keep pairs such as ("ab", "c") and ("a", "bc") apart, which plain joining would
  // merge. The 3 extra bytes are two separators and the kind.
  std::string triple;
  triple.reserve(key.size() + description.size() + 3);
  triple.append(key).push_back('\0');
  triple.append(description).push_back('\0');
  triple.push_back(static_cast<char>(kind));

  InternTable& t = internTable();
  sync::MutexLock lock(t.mu);
  auto it = t.byTriple.find(triple);
  if (it == t.byTriple.end()) {
    // The size is taken before the insertion, so IDs run 0, 1, 2 and so on. A key already present,
    // from KeyID or from another description, keeps its ID.
    auto [idIt, inserted] = t.keys.try_emplace(
        std::string(key), InternTable::keyInfo{static_cast<uint32_t>(t.keys.size()), false});
    // Counts a key once, at its first Name; a second description or kind for the same key leaves
    // the count alone.
    if (!idIt->second.named) {
      idIt->second.named = true;
      keyCount.store(++t.namedKeys, std::memory_order_relaxed);
    }
    // A deque's push_back leaves references to existing elements valid, so the pointers handed out
    // earlier still hold.
    t.names.push_back(Name{std::string(key), std::string(description), kind, idIt->second.id});
    it = t.byTriple.emplace(std::move(triple), &t.names.back()).first;
  }
  lastInterned = it->second;
  return it->second;
}

// Reserves an ID without creating a Name. If it gives a new key ID 4, a later Intern of that key
// finds the entry and uses 4 too, so a MetricKey made before any value exists still matches.
uint32_t KeyID(std::string_view key) {
  InternTable& t = internTable();
  sync::MutexLock lock(t.mu);
  auto [it, inserted] = t.keys.try_emplace(
      std::string(key), InternTable::keyInfo{static_cast<uint32_t>(t.keys.size()), false});
  return it->second.id;
}

uint32_t KeyCount() { return keyCount.load(std::memory_order_relaxed); }

}  // namespace metrics_internal

std::string MetricSingleValue::String() const {
  std::string out;
  out.reserve(Description.size() + 16);
  out.push_back('{');
  out.append(Description);
  out.append("} ");
  appendNumber(out, Value);
  return out;
}

std::string MetricString::String() const {
  std::string out;
  out.reserve(Description.size() + Value.size() + 3);
  out.push_back('{');
  out.append(Description);
  out.append("} ");
  out.append(Value);
  return out;
}

std::string_view Metric::Description() const {
  return std::visit([](const auto& v) { return v.Description; }, v_);
}

std::string Metric::String() const {
  return std::visit([](const auto& v) { return v.String(); }, v_);
}

// With assertions compiled out, the wrong kind gives NaN instead of dereferencing null.
double FloatValue(const Metric& m) {
  const MetricSingleValue* v = m.AsSingleValue();
  assert(v != nullptr && "FloatValue of a MetricString");
  return v != nullptr ? v->Value : std::nan("");
}

std::string_view StringValue(const Metric& m) {
  const MetricString* v = m.AsString();
  assert(v != nullptr && "StringValue of a MetricSingleValue");
  return v != nullptr ? v->Value : std::string_view();
}

// Copying the vector copies the text pointers as well, so each text is duplicated here; otherwise
// both maps would delete the same string.
Metrics::Metrics(const Metrics& other) : entries_(other.entries_) {
  for (Entry& e : entries_) {
    if (e.name->kind == Kind::kString) e.text = new std::string(*e.text);
  }
}

Metrics::~Metrics() {
  for (Entry& e : entries_) release(e);
}

void Metrics::release(Entry& e) {
  if (e.name->kind == Kind::kString) {
    delete e.text;
    e.text = nullptr;
  }
}

// A text item views the string owned by the entry, so replacing that key's value leaves the item
// dangling.
Metrics::Item Metrics::itemAt(size_t i) const {
  const Entry& e = entries_[i];
  if (e.name->kind == Kind::kString) {
    return Item{e.name->key, MetricString{e.name->description, *e.text}};
  }
  return Item{e.name->key, MetricSingleValue{e.name->description, e.number}};
}

ptrdiff_t Metrics::indexOf(std::string_view key) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name->key == key) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// A linear scan like indexOf, but with one integer comparison per entry. At most one entry can
// match, because put and Add check the keyID before appending.
ptrdiff_t Metrics::indexOfKeyID(uint32_t keyID) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name->keyID == keyID) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

void Metrics::append(Entry e) {
  // Values arrive one key at a time for many maps at once; small steps keep
  // the spare capacity per map low.
  if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.size() + 4);
  entries_.push_back(e);
}

std::optional<Metric> Metrics::Find(std::string_view key) const {
  const ptrdiff_t i = indexOf(key);
  if (i < 0) return std::nullopt;
  return itemAt(static_cast<size_t>(i)).metric;
}

std::optional<Metric> Metrics::Find(const MetricKey& key) const {
  const ptrdiff_t i = indexOfKeyID(key.ID());
  if (i < 0) return std::nullopt;
  return itemAt(static_cast<size_t>(i)).metric;
}

void Metrics::Set(std::string_view key, const Metric& m) {
  Entry e;
  if (const MetricString* s = m.AsString()) {
    e.name = metrics_internal::Intern(key, s->Description, Kind::kString);
    // The text is copied before put releases the old one, so m may be a view into this same map.
    // put takes over ownership of the new string.
    e.text = new std::string(s->Value);
  } else {
    const MetricSingleValue* v = m.AsSingleValue();
    e.name = metrics_internal::Intern(key, v->Description, Kind::kSingleValue);
    e.number = v->Value;
  }
  put(e);
}

// Matches by keyID, not by Name, so a value with another description or kind still replaces the
// old one. The old entry must be released before it is overwritten, or its text would leak; the
// new one keeps its position.
void Metrics::put(Entry e) {
  const ptrdiff_t i = indexOfKeyID(e.name->keyID);
  if (i >= 0) {
    release(entries_[i]);
    entries_[i] = e;
  } else {
    append(e);
  }
}

// The name is interned even when the value is then refused.
bool Metrics::Add(std::string_view key, const MetricSingleValue& m) {
  return Add(metrics_internal::Intern(key, m.Description, Kind::kSingleValue), m.Value);
}

void Metrics::Set(const Name* name, double value) {
  assert(name->kind == Kind::kSingleValue);
  Entry e;
  e.name = name;
  e.number = value;
  put(e);
}

void Metrics::SetText(const Name* name, std::string_view value) {
  // A wrong kind would make later code treat a text pointer as a number, or a number as a pointer
  // to delete.
  assert(name->kind == Kind::kString);
  Entry e;
  e.name = name;
  e.text = new std::string(value);
  put(e);
}

bool Metrics::Add(const Name* name, double value) {
  assert(name->kind == Kind::kSingleValue);
  // Checked by key alone, so a text value already stored under the key also blocks the number.
  if (indexOfKeyID(name->keyID) >= 0) return false;
  Entry e;
  e.name = name;
  e.number = value;
  append(e);
  return true;
}

void Metrics::AppendText(std::string& out) const {
  for (const Entry& e : entries_) {
    out.append(e.name->key);
    out.push_back('{');
    out.append(e.name->description);
    out.append("} ");
    if (e.name->kind == Kind::kString) {
      out.append(*e.text);
    } else {
      appendNumber(out, e.number);
    }
    out.push_back('\n');
  }
}

void Metrics::AppendJSON(json::Writer& w) const {
  // At most a few dozen keys: sort a small index instead of the entries.
  const Entry* order[32];
  // Used only from 33 entries on; up to 32 the array on the stack avoids an allocation.
  std::vector<const Entry*> heap;
  const Entry** sorted = order;
  if (entries_.size() > std::size(order)) {
    heap.resize(entries_.size());
    sorted = heap.data();
  }
  for (size_t i = 0; i < entries_.size(); ++i) sorted[i] = &entries_[i];
  // Sorting pointers leaves the entries in place, as a const method must. Keys are unique within a
  // map, so the order is fully determined.
  std::sort(sorted, sorted + entries_.size(),
            [](const Entry* a, const Entry* b) { return a->name->key < b->name->key; });

  w.BeginObject();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = *sorted[i];
    w.Key(e.name->key).BeginObject();
    w.Key("description").String(e.name->description);
    w.Key("value");
    if (e.name->kind == Kind::kString) {
      w.String(*e.text);
    } else {
      w.Float(e.number);
    }
    w.EndObject();
  }
  w.EndObject();
}

const Metrics* DevicesMetrics::Find(std::string_view device) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), device,
                             [](const Entry& e, std::string_view d) { return e.first < d; });
  if (it == entries_.end() || it->first != device) return nullptr;
  return &it->second;
}

// The returned reference lasts only until the next insertion, which may shift or reallocate the
// entries.
Metrics& DevicesMetrics::FindOrInsert(std::string_view device, size_t capacityHint) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), device,
                             [](const Entry& e, std::string_view d) { return e.first < d; });
  if (it != entries_.end() && it->first == device) return it->second;
  if (entries_.size() == entries_.capacity() && capacityHint > entries_.size()) {
    // reserve invalidates the iterator, so the insertion point is carried across as an index.
    // Inserting at that point keeps the vector sorted, which both bisections rely on.
    const ptrdiff_t at = it - entries_.begin();
    entries_.reserve(capacityHint);
    it = entries_.begin() + at;
  }
  return entries_.emplace(it, std::string(device), Metrics())->second;
}

void DevicesMetrics::ShrinkToFit() {
  // May reallocate, so references from Find or FindOrInsert do not survive this call.
  entries_.shrink_to_fit();
  for (auto& [device, metrics] : entries_) metrics.ShrinkToFit();
}

void DevicesMetrics::AppendJSON(json::Writer& w) const {
  w.BeginObject();
  for (const auto& [device, metrics] : entries_) {
    w.Key(device);
    metrics.AppendJSON(w);
  }
  w.EndObject();
}

}  // namespace diskmon::monitor
