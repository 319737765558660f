// A fixed-size hash map with open addressing, for indexes that are built
// once and then only read, possibly by many threads at once:
//
//   FlatMap<int64_t, scrape*, IDHash> byID(expected);
//   byID.Insert(id, sc);                 // a second insert of a key is ignored
//   if (scrape* const* sc = byID.Find(id)) ...
//
// Keys and values live in one flat array, so a lookup usually touches a
// single cache line instead of chasing a bucket list. The capacity is a
// power of two of at least twice the expected number of keys; inserting
// more than the expected number is a programming error (asserted). Keys
// and values must be cheap to copy and default-constructible.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace diskmon::monitor {

template <class K, class V, class Hash>
class FlatMap {
 public:
  explicit FlatMap(size_t expected)
      : slots_(std::bit_ceil(std::max<size_t>(2 * expected, 8))),
        mask_(slots_.size() - 1),
        limit_(std::max<size_t>(expected, 1)) {}

  // Adds key -> value unless key is present; true when added.
  bool Insert(const K& key, const V& value) {
    for (size_t i = Hash()(key) & mask_;; i = (i + 1) & mask_) {
      slot& s = slots_[i];
      if (!s.used) {
        assert(size_ < limit_ && "more keys than expected");
        s = slot{key, value, true};
        ++size_;
        return true;
      }
      if (s.key == key) return false;
    }
  }

  // The value of key, or nullptr.
  const V* Find(const K& key) const {
    for (size_t i = Hash()(key) & mask_;; i = (i + 1) & mask_) {
      const slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }

  size_t size() const { return size_; }

 private:
  struct slot {
    K key{};
    V value{};
    bool used = false;
  };

  std::vector<slot> slots_;
  const size_t mask_;
  const size_t limit_;
  size_t size_ = 0;
};

// A 64-bit finaliser that spreads every input bit over the result.
inline uint64_t MixHash(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace diskmon::monitor
