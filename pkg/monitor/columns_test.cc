/*
 * Checks slot numbering and routing, the storage rules of a column, the merge into records, and
 * the carrying of values between scrapes. Each test builds records, adds them to a ScrapeSlots,
 * seals it, and only then fills columns. The expected slot numbers follow from the order of the
 * records and the sorted device names, so reordering the fixtures changes them. Record vectors are
 * filled before their elements are added, because the slots keep pointers to them.
 */
#include "pkg/monitor/columns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/io/writer.h"

namespace diskmon::monitor {
namespace {

using ::testing::HasSubstr;

constexpr char kNode1[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr char kNode2[] = "00000000-0000-0000-0000-0000000000b2";

// Builds a record with just the fields that numbering and routing read. node must be a valid UUID
// text, since the parse result is dereferenced without a check.
CS record(int64_t id, const char* node, std::vector<std::string> devices) {
  CS cs = newCS(id);
  cs.NodeID = *uuid::Parse(node);
  cs.Devices = std::move(devices);
  return cs;
}

// Interns key as a single-valued metric. The description is the same for all keys, as no test here
// looks at it.
const metrics_internal::Name* number(std::string_view key) {
  return metrics_internal::Intern(key, "d", metrics_internal::Kind::kSingleValue);
}

TEST(ScrapeSlotsTest, NumbersAndRoutes) {
  // CS 1 lists sdb, sda and sda again; CS 2 on the same node lists sda too,
  // so the pair keeps CS 1; CS 3 is on another node.
  std::vector<CS> cses;
  cses.push_back(record(1, kNode1, {"sdb", "sda", "sda"}));
  cses.push_back(record(2, kNode1, {"sda", "sdc"}));
  cses.push_back(record(3, kNode2, {"sda"}));
  ScrapeSlots slots;
  for (const CS& cs : cses) slots.Add(cs);
  slots.Seal();

  ASSERT_EQ(slots.CSCount(), 3u);
  ASSERT_EQ(slots.DiskCount(), 5u);
  struct Disk {
    uint32_t cs;
    std::string name;
  };
  // In slot order: CS slot 0 has sda before sdb although it lists them the other way round, and
  // its second sda adds no slot. That makes 2 + 2 + 1 = 5 disks.
  const Disk want[] = {{0, "sda"}, {0, "sdb"}, {1, "sda"}, {1, "sdc"}, {2, "sda"}};
  for (uint32_t d = 0; d < 5; ++d) {
    EXPECT_EQ(slots.CSOf(d), want[d].cs) << d;
    EXPECT_EQ(slots.DeviceName(d), want[d].name) << d;
  }
  // The second record's disks follow the two of the first, giving the range [2, 4).
  EXPECT_EQ(slots.FirstDisk(1), 2u);
  EXPECT_EQ(slots.EndDisk(1), 4u);
  // Compares addresses: the slots refer to the caller's record and hold no copy.
  EXPECT_EQ(&slots.Record(2), &cses[2]);

  const uuid::UUID n1 = *uuid::Parse(kNode1), n2 = *uuid::Parse(kNode2);
  struct Route {
    uuid::UUID node;
    std::string dev;
    uint32_t want;
  };
  // Disk slots 0 and 2 are both sda on the first node, and the pair leads to 0, the disk of the CS
  // added first. The last two rows miss, one on the device and one on the node.
  const Route routes[] = {{n1, "sda", 0},
                          {n1, "sdb", 1},
                          {n1, "sdc", 3},
                          {n2, "sda", 4},
                          {n2, "sdb", ScrapeSlots::kNone},
                          {uuid::UUID{}, "sda", ScrapeSlots::kNone}};
  for (const Route& r : routes) EXPECT_EQ(slots.ByDisk(r.node, r.dev), r.want) << r.dev;

  EXPECT_EQ(slots.ByID(1), 0u);
  EXPECT_EQ(slots.ByID(3), 2u);
  EXPECT_EQ(slots.ByID(4), ScrapeSlots::kNone);
  // Asking within CS slot 1 finds its own sda at 2, the disk that routing by node and device
  // passes over.
  EXPECT_EQ(slots.DiskOf(1, "sda"), 2u);
  // The first CS does list sdb, but the search stays inside the disks of slot 1.
  EXPECT_EQ(slots.DiskOf(1, "sdb"), ScrapeSlots::kNone);
}

TEST(ColumnTest, LaterCSValueWinsSecondDeviceValueIsRefused) {
  std::vector<CS> cses;
  cses.push_back(record(1, kNode1, {"sda"}));
  ScrapeSlots slots;
  slots.Add(cses[0]);
  slots.Seal();

  Column cs;
  cs.Reset(slots, Column::Kind::kCSNumber, number("cs_op_time"));
  cs.SetNumber(0, 1);
  // A CS metric is overwritten, unlike the device metric below, which keeps its first value.
  cs.SetNumber(0, 2);
  EXPECT_EQ(cs.values[0], 2);

  Column dev;
  dev.Reset(slots, Column::Kind::kDevice, number("disk_health"));
  EXPECT_TRUE(dev.AddDevice(0, 0.5));
  EXPECT_FALSE(dev.AddDevice(0, 0.7));
  EXPECT_EQ(dev.values[0], 0.5);
  EXPECT_TRUE(dev.AddExtra(0, "sdz", 1));
  // Refused for the same CS and device even though the value differs; sdy on the next line is
  // another device and is accepted.
  EXPECT_FALSE(dev.AddExtra(0, "sdz", 2));
  EXPECT_TRUE(dev.AddExtra(0, "sdy", 3));
  ASSERT_EQ(dev.extras.size(), 2u);

  // A reset column is empty again.
  dev.Reset(slots, Column::Kind::kDevice, number("disk_health"));
  EXPECT_TRUE(dev.AddDevice(0, 0.9));
  EXPECT_TRUE(dev.extras.empty());
}

TEST(MergeColumnsTest, AfterTheUpdateCallbacksWrites) {
  std::vector<CS> cses;
  cses.push_back(record(1, kNode1, {"sdb", "sda"}));
  cses.push_back(record(2, kNode2, {"sda"}));
  // What queriers on the update callback stored during the scrape.
  cses[0].Metrics.Set(number("cs_op_time"), 1);
  // The returned Error tests true when the metric was refused, so ASSERT_FALSE means that the
  // value was stored.
  ASSERT_FALSE(cses[0].AddDeviceMetric(number("disk_health"), "sda", 0.1));
  ASSERT_FALSE(cses[0].AddDeviceMetric(number("custom"), "sdb", 5));

  ScrapeSlots slots;
  std::vector<CS*> records;
  for (CS& cs : cses) {
    slots.Add(cs);
    records.push_back(&cs);
  }
  slots.Seal();

  // A default column has a null name, and the merge passes over it.
  std::vector<Column> columns(5);  // columns[4] stays unfilled
  columns[0].Reset(slots, Column::Kind::kCSNumber, number("cs_op_time"));
  // Meets the value 1 already in the record; as a CS metric it replaces it.
  columns[0].SetNumber(0, 2);
  columns[1].Reset(slots, Column::Kind::kCSText,
                   metrics_internal::Intern("cs_status", "s", metrics_internal::Kind::kString));
  // Only CS slot 1 gets a status, so the first record must end up without that key.
  columns[1].SetText(1, "active");
  columns[2].Reset(slots, Column::Kind::kDevice, number("disk_health"));
  // Accepted here, because the column knows nothing of the 0.1 already in the record. The refusal
  // comes in the merge.
  ASSERT_TRUE(columns[2].AddDevice(slots.ByDisk(cses[0].NodeID, "sda"), 0.9));
  ASSERT_TRUE(columns[2].AddDevice(slots.ByDisk(cses[0].NodeID, "sdb"), 0.8));
  // The second record lists only sda, so sdq has no disk slot and goes in as an extra of CS slot
  // 1.
  ASSERT_TRUE(columns[2].AddExtra(1, "sdq", 0.3));
  columns[3].Reset(slots, Column::Kind::kDevice, number("disk_read_time"));
  ASSERT_TRUE(columns[3].AddDevice(slots.ByDisk(cses[0].NodeID, "sdb"), 0.004));

  auto out = std::make_shared<io::StringWriter>();
  // Debug level is needed for the refusal to reach the output, as the merge logs it at that level.
  log::Logger logger(log::Options{
      .level = log::Level::kDebug,
      .formatter = std::make_shared<log::TextFormatter>(log::TerminalMode::kNever),
      .output = out,
  });
  MergeColumns(slots, records, columns, logger);

  const CS& a = cses[0];
  EXPECT_EQ(FloatValue(*a.Metrics.Find("cs_op_time")), 2);  // replaced
  // Still one key: the column's value took the place of the old one, and the status went to the
  // other record.
  EXPECT_EQ(a.Metrics.size(), 1u);
  ASSERT_EQ(a.DevicesMetrics.size(), 2u);
  const Metrics& sda = *a.DevicesMetrics.Find("sda");
  EXPECT_EQ(FloatValue(*sda.Find("disk_health")), 0.1);  // the first value stays
  EXPECT_EQ(sda.size(), 1u);
  const Metrics& sdb = *a.DevicesMetrics.Find("sdb");
  // One value from before the merge and two from the columns.
  EXPECT_EQ(sdb.size(), 3u);
  EXPECT_EQ(FloatValue(*sdb.Find("custom")), 5);
  EXPECT_EQ(FloatValue(*sdb.Find("disk_health")), 0.8);
  EXPECT_EQ(FloatValue(*sdb.Find("disk_read_time")), 0.004);
  // The record lists sdb first, yet the map begins with sda.
  EXPECT_EQ(a.DevicesMetrics.begin()->first, "sda");

  const CS& b = cses[1];
  EXPECT_EQ(StringValue(*b.Metrics.Find("cs_status")), "active");
  ASSERT_EQ(b.DevicesMetrics.size(), 1u);  // sda has no value: no entry
  EXPECT_EQ(FloatValue(*b.DevicesMetrics.Find("sdq")->Find("disk_health")), 0.3);

  // The csid field is the record's ID 1, not its slot number 0.
  EXPECT_THAT(out->Contents(),
              HasSubstr("level=debug msg=\"metric disk_health is already exists for device sda\" "
                        "csid=1 querier=disk_health"));
}

// Values kept from one scrape go to the same CS and device in a later
// scrape whose slots are numbered otherwise; what is new gets nothing.
TEST(KeptColumnTest, RestoresByCSAndDeviceIntoOtherSlots) {
  std::vector<CS> before;
  before.push_back(record(1, kNode1, {"sda", "sdb"}));
  before.push_back(record(2, kNode2, {"sda"}));
  before.push_back(record(3, kNode2, {"sdc"}));
  ScrapeSlots old;
  for (const CS& cs : before) old.Add(cs);
  old.Seal();

  Column dev;
  dev.Reset(old, Column::Kind::kDevice, number("smart_device_healthy"));
  // Disk slots here are 0 and 1 for the disks of CS 1, 2 for sda of CS 2 and 3 for sdc of CS 3.
  ASSERT_TRUE(dev.AddDevice(old.ByDisk(*uuid::Parse(kNode1), "sda"), 11));
  ASSERT_TRUE(dev.AddDevice(old.ByDisk(*uuid::Parse(kNode1), "sdb"), 12));
  ASSERT_TRUE(dev.AddDevice(old.ByDisk(*uuid::Parse(kNode2), "sda"), 21));
  ASSERT_TRUE(dev.AddDevice(old.ByDisk(*uuid::Parse(kNode2), "sdc"), 31));
  // CS 2 does not list sdq at this point, so the value is kept from the extras.
  ASSERT_TRUE(dev.AddExtra(old.ByID(2), "sdq", 29));
  Column cs;
  cs.Reset(old, Column::Kind::kCSNumber, number("cs_op_time"));
  cs.SetNumber(old.ByID(1), 0.5);
  cs.SetNumber(old.ByID(3), 0.7);
  Column text;
  text.Reset(old, Column::Kind::kCSText,
             metrics_internal::Intern("cs_status", "s", metrics_internal::Kind::kString));
  text.SetText(old.ByID(2), "ill");
  KeptColumn keptDev, keptCS, keptText;
  keptDev.Keep(old, dev);
  keptCS.Keep(old, cs);
  keptText.Keep(old, text);
  // Four listed disks and one extra.
  EXPECT_EQ(keptDev.size(), 5u);
  // CS 2 has no number set, so nothing is kept for it.
  EXPECT_EQ(keptCS.size(), 2u);

  // Later: CS 3 is gone, CS 4 is new, CS 1 gained sdd and lost sdb and
  // comes after CS 2, CS 2 now lists sdq.
  std::vector<CS> after;
  // The later numbering: CS 4 has disk 0 (sdx), CS 2 has 1 and 2 (sda, sdq), and CS 1 has 3 and 4
  // (sda, sdd). Values copied by their old slot would land on the wrong disks.
  after.push_back(record(4, kNode2, {"sdx"}));
  after.push_back(record(2, kNode2, {"sda", "sdq"}));
  after.push_back(record(1, kNode1, {"sdd", "sda"}));
  ScrapeSlots now;
  for (const CS& c : after) now.Add(c);
  now.Seal();

  Column restored;
  restored.Reset(now, Column::Kind::kDevice, number("smart_device_healthy"));
  keptDev.Restore(now, restored);
  struct Want {
    int64_t csid;
    std::string device;
    bool has;
    double value;
  };
  // The value 29 was an extra when kept and gets a disk slot now that CS 2 lists sdq. The value 31
  // of CS 3 appears nowhere, as that CS is gone.
  const Want wants[] = {
      {1, "sda", true, 11}, {1, "sdd", false, 0}, {2, "sda", true, 21},
      {2, "sdq", true, 29}, {4, "sdx", false, 0},
  };
  for (const Want& w : wants) {
    const uint32_t d = now.DiskOf(now.ByID(w.csid), w.device);
    // Checked first, because kNone used as a subscript below would be far out of range.
    ASSERT_NE(d, ScrapeSlots::kNone) << w.csid << "/" << w.device;
    EXPECT_EQ(restored.has[d] != 0, w.has) << w.csid << "/" << w.device;
    if (w.has) {
      EXPECT_EQ(restored.values[d], w.value) << w.csid << "/" << w.device;
    }
  }
  // sdb of CS 1 is no longer listed: it stays a device metric of CS 1, as
  // a sample for it would.
  ASSERT_EQ(restored.extras.size(), 1u);
  EXPECT_EQ(restored.extras[0].cs, now.ByID(1));
  EXPECT_EQ(restored.extras[0].device, "sdb");
  EXPECT_EQ(restored.extras[0].value, 12);

  Column restoredCS;
  restoredCS.Reset(now, Column::Kind::kCSNumber, number("cs_op_time"));
  keptCS.Restore(now, restoredCS);
  // CS 1 moved from slot 0 to slot 2 and its value went with it; the 0.7 of CS 3 is dropped.
  EXPECT_EQ(restoredCS.has[now.ByID(1)], 1);
  EXPECT_EQ(restoredCS.values[now.ByID(1)], 0.5);
  EXPECT_EQ(restoredCS.has[now.ByID(2)], 0);
  EXPECT_EQ(restoredCS.has[now.ByID(4)], 0);

  Column restoredText;
  restoredText.Reset(now, Column::Kind::kCSText, text.name);
  keptText.Restore(now, restoredText);
  EXPECT_EQ(restoredText.has[now.ByID(2)], 1);
  EXPECT_EQ(restoredText.texts[now.ByID(2)], "ill");

  keptDev.Clear();
  Column none;
  none.Reset(now, Column::Kind::kDevice, number("smart_device_healthy"));
  // With nothing kept, restoring leaves the column as Reset made it.
  keptDev.Restore(now, none);
  EXPECT_EQ(std::count(none.has.begin(), none.has.end(), 1), 0);
  EXPECT_TRUE(none.extras.empty());
}

}  // namespace
}  // namespace diskmon::monitor
