/*
 * Tests RouteIndex by filling it with pointers to local records, calling Seal and then looking the
 * records up by id or by node and device name. Each test follows that order: all adds, one Seal,
 * then lookups. A hit must return the very pointer that was added and a miss must return nullptr.
 * The last test repeats this at scale against a std::map.
 */
#include "pkg/monitor/route_index.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace diskmon::monitor {
namespace {

uuid::UUID node(uint8_t n) {
  uuid::UUID u;
  u.bytes[15] = n;
  u.bytes[0] = 0x6b;
  return u;
}

// Results are compared by address, so id never decides an expectation.
struct rec {
  int id;
};

TEST(RouteIndexTest, ByIDFindsEveryAddedIDAndNothingElse) {
  // kMax - kMin does not fit in int64_t, so the case holding both ends catches signed overflow in
  // arithmetic on the span of ids.
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct TestCase {
    std::string name;
    std::vector<int64_t> ids;
    std::vector<int64_t> absent;
  };
  const TestCase cases[] = {
      {"dense", {1025, 1026, 1030, 1027}, {1024, 1028, 1031, 0, -1025}},
      {"sparse", {1, 1'000'000, 7'000'000'000}, {2, 999'999, 7'000'000'001, 0}},
      {"negative and zero", {-3, 0, 2}, {-2, 1, 3}},
      {"both ends of the range", {kMin, kMax, 0}, {kMin + 1, kMax - 1, 1}},
      {"one", {42}, {41, 43}},
      {"none", {}, {0, 1}},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Sized once up front, since growing the vector later would move the records and invalidate
    // the pointers in the index.
    std::vector<rec> recs(tc.ids.size());
    RouteIndex<rec> idx(tc.ids.size(), 0);
    for (size_t i = 0; i < tc.ids.size(); ++i) idx.AddCS(tc.ids[i], &recs[i]);
    idx.Seal();
    for (size_t i = 0; i < tc.ids.size(); ++i)
      EXPECT_EQ(idx.ByID(tc.ids[i]), &recs[i]) << tc.ids[i];
    for (int64_t id : tc.absent) EXPECT_EQ(idx.ByID(id), nullptr) << id;
    EXPECT_EQ(idx.ByDisk(node(1), "sda"), nullptr);
  }
}

TEST(RouteIndexTest, ByDiskFindsThePairOnItsNode) {
  rec a{1}, b{2}, c{3};
  // Device names are views: the texts live here.
  const std::string longName = "nvme12n1-with-a-long-name";
  RouteIndex<rec> idx(3, 7);
  idx.AddDisk(node(1), "sda", &a);
  idx.AddDisk(node(2), "sda", &b);  // the same name on another node
  idx.AddDisk(node(1), "sdb", &a);
  idx.AddDisk(node(1), longName, &c);
  idx.AddDisk(node(1), "sda", &c);   // a pair listed before keeps its record
  idx.AddDisk(node(3), "", &c);      // an empty name is a name
  idx.AddDisk(node(2), "sdaa", &c);  // a name that starts like another
  idx.Seal();

  struct TestCase {
    uuid::UUID node;
    std::string dev;
    rec* want;
  };
  const TestCase cases[] = {
      {node(1), "sda", &a},
      {node(2), "sda", &b},
      {node(1), "sdb", &a},
      {node(1), longName, &c},
      {node(3), "", &c},
      {node(2), "sdaa", &c},
      {node(2), "sdb", nullptr},
      {node(1), "sd", nullptr},
      {node(1), "sdaa", nullptr},
      {node(4), "sda", nullptr},
      {uuid::UUID{}, "sda", nullptr},
      {node(1), "nvme12n1-with-a-long-namE", nullptr},
  };
  // tc.dev is a separate copy of the name, so a hit depends on the characters and not on the
  // address of the text.
  for (const TestCase& tc : cases) {
    EXPECT_EQ(idx.ByDisk(tc.node, tc.dev), tc.want) << tc.node.String() << " " << tc.dev;
  }
}

TEST(RouteIndexTest, AgreesWithAStandardMap) {
  // Many nodes with disks added in no order, some pairs twice.
  const int kNodes = 300, kDisks = 3000;
  // Filled completely before the first AddDisk, because the index keeps views and a reallocation
  // would leave them dangling.
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) names.push_back("sd" + std::string(1, static_cast<char>('a' + i)));
  std::vector<rec> recs(kDisks);
  std::map<std::tuple<uuid::UUID, std::string>, rec*> want;
  RouteIndex<rec> idx(kDisks, kDisks);
  for (int i = 0; i < kDisks; ++i) {
    // 7 and 300 share no factor, so every residue 0 to 299 occurs, and 256 to 299 fold onto nodes
    // 0 to 43: i = 40 gives 280, hence node 24.
    const uuid::UUID n = node(static_cast<uint8_t>(i * 7 % kNodes % 256));
    const std::string& dev = names[static_cast<size_t>(i * 13 % 16)];
    idx.AddDisk(n, dev, &recs[static_cast<size_t>(i)]);
    // emplace keeps the first record of a repeated pair, as the index must. Pairs recur every 1200
    // steps: i = 0, 1200 and 2400 all give node 0 with "sda", and record 0 stays.
    want.emplace(std::make_tuple(n, dev), &recs[static_cast<size_t>(i)]);
  }
  idx.Seal();
  // These 4096 lookups far exceed the pairs added, at most 1200, so misses are checked as well as
  // hits.
  for (int n = 0; n < 256; ++n) {
    for (const std::string& dev : names) {
      auto it = want.find(std::make_tuple(node(static_cast<uint8_t>(n)), dev));
      EXPECT_EQ(idx.ByDisk(node(static_cast<uint8_t>(n)), dev),
                it == want.end() ? nullptr : it->second)
          << n << " " << dev;
    }
  }
}

}  // namespace
}  // namespace diskmon::monitor
