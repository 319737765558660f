// The index a scrape routes samples with: a CS id to its record, and a
// (node, device) pair to the record of the CS that lists that disk.
//
//   RouteIndex<scrape> idx(cses, disks);
//   idx.AddCS(1025, sc);
//   idx.AddDisk(node, "sda", sc);      // a second CS listing the pair is ignored
//   idx.Seal();
//   if (scrape* sc = idx.ByDisk(node, "sda")) ...
//
// Built once per scrape, then only read, possibly by many threads at once.
// A scrape looks up every sample of every answer, so lookups are kept to
// few cache lines: CS ids that are close together (as chunk servers are
// numbered) index a plain array; disks are grouped per node, so a lookup
// finds the node in a small table and then scans that node's few disks,
// which lie side by side, comparing a hash of the name before the name.
//
// The index keeps its own copy of the device names.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/monitor/flat_map.h"
#include "pkg/platform/uuid/uuid.h"

namespace diskmon::monitor {

namespace route_internal {

// A hash of a short device name.
inline uint64_t DeviceHash(std::string_view dev) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = dev.size() * kMul;
  const char* p = dev.data();
  size_t n = dev.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
  }
  return MixHash(h);
}

struct IDHash {
  size_t operator()(int64_t id) const noexcept { return MixHash(static_cast<uint64_t>(id)); }
};

// A node's 16 bytes as two words, compared without a call.
struct NodeKey {
  uint64_t a = 0;
  uint64_t b = 0;

  static NodeKey Of(const uuid::UUID& u) {
    NodeKey k;
    std::memcpy(&k.a, u.bytes.data(), 8);
    std::memcpy(&k.b, u.bytes.data() + 8, 8);
    return k;
  }
  friend bool operator==(const NodeKey&, const NodeKey&) = default;
};

struct NodeHash {
  size_t operator()(const NodeKey& k) const noexcept { return MixHash(k.a ^ MixHash(k.b)); }
};

// The disks of one node: a range of the disk array.
struct NodeRange {
  uint32_t begin = 0;
  uint32_t end = 0;
};

}  // namespace route_internal

template <class T>
class RouteIndex {
 public:
  // Room for at most cses AddCS and disks AddDisk calls.
  RouteIndex(size_t cses, size_t disks) : cses_(cses) {
    ids_.reserve(cses);
    pending_.reserve(disks);
  }
  RouteIndex(const RouteIndex&) = delete;
  RouteIndex& operator=(const RouteIndex&) = delete;

  // Before Seal: adds the record of a CS id; a second record for an id is
  // ignored.
  void AddCS(int64_t id, T* v) { ids_.push_back(idEntry{id, v}); }
  // Before Seal: adds a disk; a pair added before keeps its first record.
  // dev must stay valid until Seal.
  void AddDisk(const uuid::UUID& node, std::string_view dev, T* v) {
    pending_.push_back(pendingDisk{node, dev, v});
  }

  // Builds the lookup structures; no Add after this.
  void Seal() {
    sealIDs();
    sealDisks();
  }

  // The record of a CS id, or nullptr.
  T* ByID(int64_t id) const {
    if (denseUsed_) {
      const uint64_t off = static_cast<uint64_t>(id) - static_cast<uint64_t>(minID_);
      return off < dense_.size() ? dense_[off] : nullptr;
    }
    if (!byID_) return nullptr;
    T* const* v = byID_->Find(id);
    return v ? *v : nullptr;
  }

  // The record of the CS listing the disk, or nullptr.
  T* ByDisk(const uuid::UUID& node, std::string_view dev) const {
    if (!nodes_) return nullptr;
    const route_internal::NodeRange* r = nodes_->Find(route_internal::NodeKey::Of(node));
    if (r == nullptr) return nullptr;
    const uint64_t h = route_internal::DeviceHash(dev);
    for (uint32_t i = r->begin; i < r->end; ++i) {
      const diskEntry& d = disks_[i];
      if (d.hash == h && name(d) == dev) return d.v;
    }
    return nullptr;
  }

 private:
  struct idEntry {
    int64_t id;
    T* v;
  };
  // A disk; its name is names_[offset, offset + size).
  struct diskEntry {
    uint64_t hash;
    uint32_t offset;
    uint32_t size;
    T* v;
  };
  struct pendingDisk {
    uuid::UUID node;
    std::string_view dev;
    T* v;
  };

  std::string_view name(const diskEntry& d) const {
    return std::string_view(names_.data() + d.offset, d.size);
  }

  // Ids that fill at least a quarter of their range go to a plain array.
  void sealIDs() {
    if (ids_.empty()) return;
    int64_t lo = ids_.front().id, hi = lo;
    for (const idEntry& e : ids_) {
      lo = std::min(lo, e.id);
      hi = std::max(hi, e.id);
    }
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
    if (span != 0 && span <= 4 * static_cast<uint64_t>(ids_.size()) + 64) {
      minID_ = lo;
      denseUsed_ = true;
      dense_.assign(static_cast<size_t>(span), nullptr);
      for (const idEntry& e : ids_) {
        T*& slot = dense_[static_cast<uint64_t>(e.id) - static_cast<uint64_t>(lo)];
        if (slot == nullptr) slot = e.v;
      }
    } else {
      byID_.emplace(cses_);
      for (const idEntry& e : ids_) byID_->Insert(e.id, e.v);
    }
    ids_.clear();
    ids_.shrink_to_fit();
  }

  void sealDisks() {
    // Group by node, each node's disks in the order they were added, and
    // drop a pair seen before.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const pendingDisk& a, const pendingDisk& b) { return a.node < b.node; });
    size_t nodes = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (i == 0 || pending_[i].node != pending_[i - 1].node) ++nodes;
    }
    nodes_.emplace(std::max<size_t>(nodes, 1));
    disks_.reserve(pending_.size());
    size_t bytes = 0;
    for (const pendingDisk& p : pending_) bytes += p.dev.size();
    names_.reserve(bytes);
    for (size_t i = 0; i < pending_.size();) {
      const uuid::UUID& node = pending_[i].node;
      const uint32_t begin = static_cast<uint32_t>(disks_.size());
      for (; i < pending_.size() && pending_[i].node == node; ++i) {
        const pendingDisk& p = pending_[i];
        const uint64_t h = route_internal::DeviceHash(p.dev);
        bool seen = false;
        for (uint32_t j = begin; j < disks_.size() && !seen; ++j) {
          seen = disks_[j].hash == h && name(disks_[j]) == p.dev;
        }
        if (seen) continue;
        disks_.push_back(diskEntry{h, static_cast<uint32_t>(names_.size()),
                                   static_cast<uint32_t>(p.dev.size()), p.v});
        names_.append(p.dev);
      }
      nodes_->Insert(route_internal::NodeKey::Of(node),
                     route_internal::NodeRange{begin, static_cast<uint32_t>(disks_.size())});
    }
    pending_.clear();
    pending_.shrink_to_fit();
  }

  const size_t cses_;
  // Before Seal.
  std::vector<idEntry> ids_;
  std::vector<pendingDisk> pending_;
  // After Seal.
  int64_t minID_ = 0;
  bool denseUsed_ = false;
  std::vector<T*> dense_;
  std::optional<FlatMap<int64_t, T*, route_internal::IDHash>> byID_;
  std::optional<
      FlatMap<route_internal::NodeKey, route_internal::NodeRange, route_internal::NodeHash>>
      nodes_;
  std::vector<diskEntry> disks_;
  std::string names_;  // the disks' names side by side, a node's together
};

}  // namespace diskmon::monitor
