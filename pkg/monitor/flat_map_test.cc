/*
 * Exercises FlatMap's insert and lookup with a mixing hash, with a hash that forces collisions,
 * and against std::unordered_map as the reference. Each map is sized for exactly the number of
 * distinct keys it receives, because one more would trip the assertion in Insert.
 */
#include "pkg/monitor/flat_map.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_map>

namespace diskmon::monitor {
namespace {

// Sends every key to the same slot so that probing is exercised.
struct CollidingHash {
  size_t operator()(int64_t) const { return 3; }
};
struct IDHash {
  size_t operator()(int64_t k) const { return MixHash(static_cast<uint64_t>(k)); }
};

TEST(FlatMapTest, InsertKeepsTheFirstValue) {
  // Three distinct keys fill the limit of 3; the refused second insert of 1 does not count towards
  // it.
  FlatMap<int64_t, std::string_view, IDHash> m(3);
  EXPECT_EQ(m.Find(1), nullptr);
  EXPECT_TRUE(m.Insert(1, "one"));
  EXPECT_TRUE(m.Insert(-2, "minus two"));
  EXPECT_FALSE(m.Insert(1, "uno"));
  EXPECT_TRUE(m.Insert(0, "zero")) << "the zero key is a key like any other";
  ASSERT_NE(m.Find(1), nullptr);
  EXPECT_EQ(*m.Find(1), "one");
  EXPECT_EQ(*m.Find(-2), "minus two");
  EXPECT_EQ(*m.Find(0), "zero");
  EXPECT_EQ(m.Find(3), nullptr);
  EXPECT_EQ(m.size(), 3u);
}

TEST(FlatMapTest, CollisionsProbeOnAndWrapAround) {
  FlatMap<int64_t, int, CollidingHash> m(6);  // 16 slots, all keys start at slot 3
  // The keys 0, 10, ... 50 take slots 3 to 8 in turn, so finding 50 needs six probes.
  for (int64_t k = 0; k < 6; ++k) EXPECT_TRUE(m.Insert(k * 10, static_cast<int>(k)));
  for (int64_t k = 0; k < 6; ++k) {
    ASSERT_NE(m.Find(k * 10), nullptr) << k;
    EXPECT_EQ(*m.Find(k * 10), k);
  }
  // An absent key walks the whole run and stops at the empty slot 9.
  EXPECT_EQ(m.Find(5), nullptr);
  EXPECT_FALSE(m.Insert(30, 99));
  EXPECT_EQ(*m.Find(30), 3);
}

TEST(FlatMapTest, AgreesWithAStandardMap) {
  const size_t n = 5000;
  FlatMap<int64_t, int64_t, IDHash> m(n);
  std::unordered_map<int64_t, int64_t> want;
  for (size_t i = 0; i < n; ++i) {
    // 10007 is prime, so the 5000 keys are distinct, scattered between -5000 and 5006.
    const int64_t k = static_cast<int64_t>(i * 7919 % 10007) - 5000;
    EXPECT_EQ(m.Insert(k, static_cast<int64_t>(i)), want.emplace(k, i).second);
  }
  // The range reaches past the keys on both sides, so misses are checked as well as hits.
  for (int64_t k = -6000; k < 6000; ++k) {
    auto it = want.find(k);
    const int64_t* got = m.Find(k);
    if (it == want.end()) {
      EXPECT_EQ(got, nullptr) << k;
    } else {
      ASSERT_NE(got, nullptr) << k;
      EXPECT_EQ(*got, it->second);
    }
  }
}

}  // namespace
}  // namespace diskmon::monitor
