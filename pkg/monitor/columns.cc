/*
 * Gives the CS records of a scrape and their disks dense slot numbers, stores query results by
 * slot, and writes them into the records at the end. Seal must come before any lookup by id or by
 * disk, which read the index it creates. Column::Reset sizes its arrays from the slot counts, and
 * slot numbers then serve directly as subscripts, so a column belongs to the slots it was reset
 * for. KeptColumn carries values to another scrape by turning slots into CS ids and device names
 * and back.
 */
#include "pkg/monitor/columns.h"

#include <algorithm>
#include <cassert>

namespace diskmon::monitor {

void ScrapeSlots::Add(const CS& cs) {
  assert(!index_ && "Add after Seal");
  cses_.push_back(csEntry{&cs});
}

// Numbers disks record by record. Devices {sdb, sda, sda} followed by {sda, sdc} become slots 0
// sda, 1 sdb, 2 sda, 3 sdc, so the records own the ranges [0, 2) and [2, 4). A record without
// devices gets an empty range.
void ScrapeSlots::Seal() {
  size_t listed = 0;
  for (const csEntry& c : cses_) listed += c.record->Devices.size();
  disks_.reserve(listed);
  std::vector<std::string_view> names;
  for (uint32_t i = 0; i < cses_.size(); ++i) {
    csEntry& c = cses_[i];
    // Views, not copies: the names kept in disks_ point into the record's Devices strings.
    names.assign(c.record->Devices.begin(), c.record->Devices.end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    c.firstDisk = static_cast<uint32_t>(disks_.size());
    for (std::string_view n : names) disks_.push_back(diskEntry{i, n});
    c.endDisk = static_cast<uint32_t>(disks_.size());
  }
  // One array serves both CS and disk slots, hence the larger of the two counts. It gets its full
  // size before the index takes pointers to its elements, since growing it later would leave those
  // pointers dangling.
  numbers_.resize(std::max(cses_.size(), disks_.size()));
  for (uint32_t i = 0; i < numbers_.size(); ++i) numbers_[i] = i;

  index_.emplace(cses_.size(), disks_.size());
  for (uint32_t i = 0; i < cses_.size(); ++i) {
    const CS& cs = *cses_[i].record;
    index_->AddCS(cs.ID, &numbers_[i]);
    // In the record's own order, so that of two records listing one disk
    // the first added keeps it, whatever the names sort like.
    for (const std::string& dev : cs.Devices) {
      // Always found, because the record's range was built from this same device list. A name
      // listed twice leads to the same slot both times.
      const uint32_t d = DiskOf(i, dev);
      index_->AddDisk(cs.NodeID, disks_[d].name, &numbers_[d]);
    }
  }
  index_->Seal();
}

// A linear scan over the disks of one CS, so the same device name under another CS is never
// returned.
uint32_t ScrapeSlots::DiskOf(uint32_t cs, std::string_view dev) const {
  const csEntry& c = cses_[cs];
  for (uint32_t d = c.firstDisk; d < c.endDisk; ++d) {
    if (disks_[d].name == dev) return d;
  }
  return kNone;
}

void Column::Reset(const ScrapeSlots& slots, Kind k, const metrics_internal::Name* n) {
  kind = k;
  name = n;
  const size_t size = k == Kind::kDevice ? slots.DiskCount() : slots.CSCount();
  // A text column keeps its values in texts and leaves this array empty, so code that reads values
  // must check the kind first.
  values.assign(k == Kind::kCSText ? 0 : size, 0.0);
  has.assign(size, 0);
  texts.clear();
  if (k == Kind::kCSText) texts.resize(size);
  extras.clear();
}

// Compares with every extra stored so far. The first value of a CS and device pair stays, as
// AddDevice does for listed disks.
bool Column::AddExtra(uint32_t cs, std::string_view device, double v) {
  for (const Extra& e : extras) {
    if (e.cs == cs && e.device == device) return false;
  }
  extras.push_back(Extra{cs, std::string(device), v});
  return true;
}

void KeptColumn::Keep(const ScrapeSlots& slots, const Column& col) {
  Clear();
  if (col.kind == Column::Kind::kDevice) {
    for (uint32_t d = 0; d < col.has.size(); ++d) {
      if (!col.has[d]) continue;
      values_.push_back(
          value{slots.Record(slots.CSOf(d)).ID, std::string(slots.DeviceName(d)), col.values[d]});
    }
    for (const Column::Extra& e : col.extras) {
      values_.push_back(value{slots.Record(e.cs).ID, e.device, e.value});
    }
  } else {
    const bool text = col.kind == Column::Kind::kCSText;
    for (uint32_t cs = 0; cs < col.has.size(); ++cs) {
      if (!col.has[cs]) continue;
      // The number is a placeholder for text, as a text column has no values to read.
      values_.push_back(value{slots.Record(cs).ID, {}, text ? 0 : col.values[cs]});
      // Pushed together with its entry in values_, so that Restore can use one index for both.
      if (text) texts_.push_back(col.texts[cs]);
    }
  }
  values_.shrink_to_fit();
  texts_.shrink_to_fit();
}

void KeptColumn::Restore(const ScrapeSlots& slots, Column& col) const {
  for (size_t i = 0; i < values_.size(); ++i) {
    const value& v = values_[i];
    const uint32_t cs = slots.ByID(v.csid);
    if (cs == ScrapeSlots::kNone) continue;
    switch (col.kind) {
      case Column::Kind::kCSNumber:
        col.SetNumber(cs, v.number);
        break;
      case Column::Kind::kCSText:
        col.SetText(cs, texts_[i]);
        break;
      case Column::Kind::kDevice:
        // The device list may have changed since Keep, so a value can move between a disk slot and
        // the extras in either direction.
        if (const uint32_t d = slots.DiskOf(cs, v.device); d != ScrapeSlots::kNone) {
          col.AddDevice(d, v.number);
        } else {
          col.AddExtra(cs, v.device, v.number);
        }
        break;
    }
  }
}

Error DeviceMetricExists(std::string_view key, std::string_view device) {
  return Errorf("metric {} is already exists for device {}", key, device);
}

namespace {

void refused(const log::Logger& log, const Column& col, const CS& cs, std::string_view device) {
  log.WithFields({{"querier", col.name->key}, {"csid", cs.ID}})
      .Debug(DeviceMetricExists(col.name->key, device).Text());
}

// The CS metrics of one record.
void mergeCS(CS& cs, uint32_t slot, std::span<const Column* const> csColumns) {
  size_t n = cs.Metrics.size();
  // has holds 0 or 1, so the sum counts the values to write. It is an upper bound: a key the
  // record already holds is counted twice, though Set replaces it.
  for (const Column* col : csColumns) n += col->has[slot];
  cs.Metrics.Reserve(n);
  for (const Column* col : csColumns) {
    if (!col->has[slot]) continue;
    if (col->kind == Column::Kind::kCSText) {
      cs.Metrics.SetText(col->name, col->texts[slot]);
    } else {
      cs.Metrics.Set(col->name, col->values[slot]);
    }
  }
}

// The device metrics of one record's disks.
void mergeDevices(CS& cs, const ScrapeSlots& slots, uint32_t slot,
                  std::span<const Column* const> devColumns, const log::Logger& log) {
  const uint32_t first = slots.FirstDisk(slot), end = slots.EndDisk(slot);
  size_t devices = cs.DevicesMetrics.size();
  for (uint32_t d = first; d < end; ++d) {
    for (const Column* col : devColumns) {
      if (col->has[d]) {
        ++devices;
        break;
      }
    }
  }
  cs.DevicesMetrics.Reserve(devices);
  for (uint32_t d = first; d < end; ++d) {
    size_t values = 0;
    for (const Column* col : devColumns) values += col->has[d];
    // Skipped before FindOrInsert, so a disk without values leaves no empty entry in the record.
    if (values == 0) continue;
    const std::string_view device = slots.DeviceName(d);
    // Disks are numbered in ascending order of name: each lands at the end.
    Metrics& m = cs.DevicesMetrics.FindOrInsert(device);
    m.Reserve(m.size() + values);
    for (const Column* col : devColumns) {
      // Add keeps the value already present, so what the update callback stored wins over the
      // column, and among columns with one key the earlier wins.
      if (col->has[d] && !m.Add(col->name, col->values[d])) refused(log, *col, cs, device);
    }
  }
}

}  // namespace

void MergeColumns(const ScrapeSlots& slots, std::span<CS* const> records,
                  std::span<const Column> columns, const log::Logger& log) {
  assert(records.size() == slots.CSCount());
  std::vector<const Column*> csColumns, devColumns;
  for (const Column& col : columns) {
    if (col.name == nullptr) continue;  // not filled
    (col.kind == Column::Kind::kDevice ? devColumns : csColumns).push_back(&col);
  }
  for (uint32_t slot = 0; slot < records.size(); ++slot) {
    CS& cs = *records[slot];
    mergeCS(cs, slot, csColumns);
    mergeDevices(cs, slots, slot, devColumns, log);
  }
  // Extras have no disk slot, so they go in one by one through the record's own method, after the
  // values of all listed disks.
  for (const Column* col : devColumns) {
    for (const Column::Extra& e : col->extras) {
      CS& cs = *records[e.cs];
      if (cs.AddDeviceMetric(col->name, e.device, e.value)) refused(log, *col, cs, e.device);
    }
  }
}

}  // namespace diskmon::monitor
