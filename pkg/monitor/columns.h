// Where the built-in queriers of one scrape put their samples: a column per
// query, indexed by a dense slot number of the CS or disk a sample belongs
// to, written by the one thread that runs the query and merged into the
// records once every query has ended.
//
//   ScrapeSlots slots;
//   for (CS* cs : records) slots.Add(*cs);   // slot 0, 1, ... in this order
//   slots.Seal();
//   ... each built-in querier fills its own Column (no lock, no record) ...
//   MergeColumns(slots, records, columns, log);
//
// Eight queriers walking the same records at once meet on every record's
// lock and cache lines; a column is private to its query until the merge,
// and the merge sizes every record's maps once.
//
// Routing is that of the update callback: a CS id finds its record, a
// (node, device) pair the record of the CS that lists that disk (the first
// one added when two list it).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/monitor/cs.h"
#include "pkg/monitor/metrics.h"
#include "pkg/monitor/route_index.h"
#include "pkg/platform/log/logger.h"
#include "pkg/platform/uuid/uuid.h"

namespace diskmon::monitor {

// The dense numbering of one scrape's records and of their disks. A
// record's disks are its distinct device names, numbered side by side in
// ascending order of name. Built once, then only read, by many threads.
class ScrapeSlots {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  ScrapeSlots() = default;
  ScrapeSlots(const ScrapeSlots&) = delete;
  ScrapeSlots& operator=(const ScrapeSlots&) = delete;

  // Before Seal: gives cs the next CS slot. cs must stay in place, its ID,
  // NodeID, NodeName and Devices unchanged, as long as the slots are used.
  void Add(const CS& cs);
  // Numbers the disks and builds the lookups; no Add after this.
  void Seal();

  size_t CSCount() const { return cses_.size(); }
  size_t DiskCount() const { return disks_.size(); }

  // The CS slot of a CS id, or kNone.
  uint32_t ByID(int64_t id) const { return slotOf(index_->ByID(id)); }
  // The disk slot of the disk a CS on node lists as dev, or kNone.
  uint32_t ByDisk(const uuid::UUID& node, std::string_view dev) const {
    return slotOf(index_->ByDisk(node, dev));
  }
  // The disk slot of dev among the disks of CS slot cs, or kNone.
  uint32_t DiskOf(uint32_t cs, std::string_view dev) const;
  // The CS slot a disk slot belongs to.
  uint32_t CSOf(uint32_t disk) const { return disks_[disk].cs; }
  // The record of a CS slot.
  const CS& Record(uint32_t cs) const { return *cses_[cs].record; }
  // The disk slots of CS slot cs: [first, last).
  uint32_t FirstDisk(uint32_t cs) const { return cses_[cs].firstDisk; }
  uint32_t EndDisk(uint32_t cs) const { return cses_[cs].endDisk; }
  std::string_view DeviceName(uint32_t disk) const { return disks_[disk].name; }

 private:
  struct csEntry {
    const CS* record;
    uint32_t firstDisk = 0;
    uint32_t endDisk = 0;
  };
  struct diskEntry {
    uint32_t cs;
    std::string_view name;  // in the record's Devices
  };

  // The index points into numbers_, whose element i is i.
  uint32_t slotOf(const uint32_t* p) const { return p == nullptr ? kNone : *p; }

  std::vector<csEntry> cses_;
  std::vector<diskEntry> disks_;
  std::vector<uint32_t> numbers_;
  std::optional<RouteIndex<const uint32_t>> index_;
};

// The samples one built-in query stored: a value per CS slot (a CS
// metric) or per disk slot (a device metric), and the device metrics of
// disks that their CS does not list.
struct Column {
  enum class Kind : uint8_t { kCSNumber, kCSText, kDevice };

  // A device metric for a device its record does not list.
  struct Extra {
    uint32_t cs;
    std::string device;
    double value;
  };

  // Makes the column empty, with a slot for every CS (CS kinds) or disk
  // (kDevice) of slots. name is the interned key and description.
  void Reset(const ScrapeSlots& slots, Kind k, const metrics_internal::Name* n);

  // CS metrics: the later value of a slot replaces the earlier one.
  void SetNumber(uint32_t cs, double v) {
    values[cs] = v;
    has[cs] = 1;
  }
  void SetText(uint32_t cs, std::string_view v) {
    texts[cs].assign(v);
    has[cs] = 1;
  }
  // Device metrics: false (and nothing stored) when the disk holds one.
  bool AddDevice(uint32_t disk, double v) {
    if (has[disk]) return false;
    values[disk] = v;
    has[disk] = 1;
    return true;
  }
  bool AddExtra(uint32_t cs, std::string_view device, double v);

  Kind kind = Kind::kCSNumber;
  // Interned for numbers; for kCSText the key and description of the text.
  const metrics_internal::Name* name = nullptr;
  std::vector<double> values;
  std::vector<uint8_t> has;
  std::vector<std::string> texts;  // kCSText
  std::vector<Extra> extras;       // kDevice
};

// The values of one column kept from the scrape that filled it for later
// scrapes, whose slots differ: each value by the CS id and device name it
// was stored for.
//
//   kept.Keep(slots, column);          // after the query of scrape n
//   ...
//   column.Reset(later, kind, name);
//   kept.Restore(later, column);       // scrape n+k, without a query
//
// A CS or disk that the later scrape discovered and the kept scrape did not
// gets no value; one that is gone is skipped.
class KeptColumn {
 public:
  // Replaces what is kept with the values of col, filled over slots.
  void Keep(const ScrapeSlots& slots, const Column& col);
  // Stores the kept values into col, made empty for slots with the kept
  // column's kind and name, as its query would have: a device metric goes
  // to the disk slot of its CS's device, or among the extras when the CS no
  // longer lists that device.
  void Restore(const ScrapeSlots& slots, Column& col) const;
  void Clear() {
    values_.clear();
    texts_.clear();
  }
  size_t size() const { return values_.size(); }

 private:
  struct value {
    int64_t csid;
    std::string device;  // empty for a CS metric
    double number;       // not for kCSText
  };
  std::vector<value> values_;
  std::vector<std::string> texts_;  // kCSText: the text of values_[i]
};

// The refusal of a second value of a device metric.
Error DeviceMetricExists(std::string_view key, std::string_view device);

// Writes every column into the records (records[i] is CS slot i) after
// the update callback's writes: CS metrics replace a value of their key,
// device metrics are added with AddDeviceMetric's rule. A refused device
// metric is logged at debug level with the field "csid", on log with the
// field "querier" set to the column's key. Sizes each record's maps once.
void MergeColumns(const ScrapeSlots& slots, std::span<CS* const> records,
                  std::span<const Column> columns, const log::Logger& log);

}  // namespace diskmon::monitor
