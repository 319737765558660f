/*
 * Exercises the records that explain the healths of one CS and the holder that publishes them. The
 * first tests cover the small value types. Then a Builder is driven through Start, Add, SetHealth
 * and Finish, and what comes out is copied into plain views by checks, so that one comparison
 * covers a whole device. The last tests pass finished records to a Holder and look at the sets
 * that Latest returns, first from one thread and then with readers running beside the writer.
 */
#include "pkg/analyzer/explain/explanation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "pkg/platform/thread/thread.h"

namespace diskmon::analyzer::explain {
namespace {

using ::testing::ElementsAre;

const uuid::UUID kNode = uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value();

// A check as plain values, for comparisons.
struct CheckView {
  std::string checker;
  // Empty when the checker gave no health. That differs from a NaN, which is a present health but
  // equals nothing, not even itself.
  std::optional<double> health;
  std::vector<Input> inputs;
  std::vector<std::string> missing;
  bool lost;
  friend bool operator==(const CheckView&, const CheckView&) = default;
};

// gtest prints a failed comparison through this. Of the inputs only the number is shown, so two
// views can print alike and still differ in an input's value.
std::ostream& operator<<(std::ostream& os, const CheckView& c) {
  os << c.checker << " " << (c.health ? std::to_string(*c.health) : "none") << " inputs "
     << c.inputs.size() << " missing";
  for (const std::string& m : c.missing) os << " " << m;
  return os << (c.lost ? " lost" : "");
}

// Copies the checks of one device out of the record, in the record's order. An unknown device
// marks the test as failed and gives an empty vector, the same vector as a device that is listed
// without checks.
std::vector<CheckView> checks(const CS& cs, std::string_view device) {
  const Device* d = cs.Find(device);
  EXPECT_NE(d, nullptr) << device;
  std::vector<CheckView> out;
  // EXPECT_NE does not leave the function, so this return is what keeps the loop from
  // dereferencing null.
  if (d == nullptr) return out;
  for (const Check& c : cs.Checks(*d)) {
    CheckView v{std::string(c.Checker().Text()), c.Health(), {}, {}, c.Lost()};
    for (const Input& in : cs.Inputs(c)) v.inputs.push_back(in);
    for (Name m : cs.Missing(c)) v.missing.emplace_back(m.Text());
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> deviceNames(const CS& cs) {
  std::vector<std::string> out;
  for (const Device& d : cs.Devices()) out.emplace_back(d.Name());
  return out;
}

TEST(NameTest, EqualTextsAreOneName) {
  const Name a("disk_read_time");
  // Put together at run time, so equality cannot come from two uses of one literal sharing an
  // address.
  const Name b(std::string("disk_") + "read_time");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Text(), "disk_read_time");
  EXPECT_FALSE(a == Name("disk_write_time"));
  EXPECT_EQ(Name().Text(), "");
  EXPECT_EQ(Name(), Name(""));
  // A Name takes the room of one pointer; a second pointer-sized member would fail here.
  EXPECT_EQ(sizeof(Name), sizeof(void*));
}

TEST(InputTest, KindsKeepTheirThresholds) {
  const Name m("disk_read_time");
  const Input pair = Input::Pair(m, 0.113, 0.05, 0.2);
  EXPECT_EQ(pair.Thresholds(), Input::Kind::kPair);
  EXPECT_EQ(pair.Metric(), m);
  EXPECT_EQ(pair.Value(), 0.113);
  EXPECT_EQ(pair.Ok(), 0.05);
  EXPECT_EQ(pair.Fatal(), 0.2);
  // A threshold that the kind does not have reads as 0, so a caller needs Thresholds() to tell an
  // absent limit from a limit of 0.
  EXPECT_EQ(pair.Limit(), 0);

  const Input limit = Input::WithLimit(Name("scsi_failures"), 3, 70);
  EXPECT_EQ(limit.Thresholds(), Input::Kind::kLimit);
  EXPECT_EQ(limit.Limit(), 70);
  EXPECT_EQ(limit.Ok(), 0);
  EXPECT_EQ(limit.Fatal(), 0);

  const Input plain = Input::Plain(Name("smart_device_enabled"), 1);
  EXPECT_EQ(plain.Thresholds(), Input::Kind::kPlain);
  EXPECT_EQ(plain.Value(), 1);
  EXPECT_EQ(plain.Ok() + plain.Fatal() + plain.Limit(), 0);
}

// Checks added checker by checker come out device by device, each device's
// in the order added, with their own inputs and missing names.
TEST(BuilderTest, GroupsChecksByDeviceInNameOrder) {
  const Name slowDisk("Slow Disk Checker"), smart("SMART Checker"), slowCS("Slow CS checker");
  const Name read("disk_read_time"), write("disk_write_time"), enabled("smart_device_enabled"),
      realloc("smart_reallocated_sector_ct"), opTime("cs_op_time");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The offset is kept beside the instant, and the two are compared apart from each other below.
  log::Timestamp at{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
                    std::chrono::hours(3)};

  Builder b(7, kNode, at);
  // The slow CS checker: every device alike.
  for (const char* dev : {"sdb", "sda", "nvme0n1"}) {
    // The array lives for one pass of the loop, while the record is read long after it, so the
    // record must hold its own copy of the inputs.
    const Input in[] = {Input::Pair(opTime, 0.165, 0.03, 0.3)};
    b.Add(dev, slowCS, 0.5, in, {});
  }
  // The slow disk checker: sda with one latency missing, sdb with a NaN.
  {
    const Input in[] = {Input::Pair(read, 0.113, 0.05, 0.2)};
    const Name missing[] = {write};
    // A check can have both a health and missing names: the read latency was enough for 0.58, and
    // the write latency is noted as absent.
    b.Add("sda", slowDisk, 0.58, in, missing);
  }
  {
    const Input in[] = {Input::Pair(read, nan, 0.02, 0.1), Input::Pair(write, 0.01, 0.02, 0.1)};
    // The NaN health goes in as a value, not as nullopt, and has to come out as present.
    b.Add("sdb", slowDisk, nan, in, {});
  }
  // The SMART checker: judged sdb, lost sda, never judged nvme0n1.
  {
    const Input in[] = {Input::Plain(enabled, 1), Input::Pair(realloc, 10, 0, 35)};
    b.Add("sdb", smart, 0.8, in, {});
  }
  {
    const Name missing[] = {enabled};
    // Lost and never judged have the same empty health and the same missing name. Only the last
    // argument tells them apart: sda comes out lost, nvme0n1, where it is left out, does not.
    b.Add("sda", smart, std::nullopt, {}, missing, true);
    b.Add("nvme0n1", smart, std::nullopt, {}, missing);
  }
  // A device's health is set by its own call, apart from the healths of its checks. For sda the
  // numbers fit together: 0.5 from the CS checker times 0.58 from the disk checker is 0.29.
  b.SetHealth("sda", 0.29);
  b.SetHealth("sdb", 0);
  b.SetHealth("nvme0n1", 0.5);
  b.SetHealth("sdc", 1);  // listed, judged by no checker
  std::shared_ptr<const CS> cs = b.Finish();

  EXPECT_EQ(cs->CSID(), 7);
  EXPECT_EQ(cs->Node(), kNode);
  EXPECT_EQ(cs->Updated().instant, at.instant);
  EXPECT_EQ(cs->Updated().utcOffset, at.utcOffset);
  // Sorted by name, though the devices were first added as sdb, sda, nvme0n1.
  EXPECT_THAT(deviceNames(*cs), ElementsAre("nvme0n1", "sda", "sdb", "sdc"));
  EXPECT_EQ(cs->Find("sda")->Health(), 0.29);
  EXPECT_EQ(cs->Find("sdb")->Health(), 0);
  EXPECT_EQ(cs->Find("sdc")->Health(), 1);
  EXPECT_EQ(cs->Find("sdd"), nullptr);

  // One expected value serves three devices, since the first loop added the same check to each.
  const CheckView csSlow{
      "Slow CS checker", 0.5, {Input::Pair(opTime, 0.165, 0.03, 0.3)}, {}, false};
  const CheckView smartNever{"SMART Checker", std::nullopt, {}, {"smart_device_enabled"}, false};
  EXPECT_THAT(checks(*cs, "nvme0n1"), ElementsAre(csSlow, smartNever));
  // Within a device the order is that of the Add calls: CS checker, disk checker, SMART checker.
  EXPECT_THAT(
      checks(*cs, "sda"),
      ElementsAre(csSlow,
                  CheckView{"Slow Disk Checker",
                            0.58,
                            {Input::Pair(read, 0.113, 0.05, 0.2)},
                            {"disk_write_time"},
                            false},
                  CheckView{"SMART Checker", std::nullopt, {}, {"smart_device_enabled"}, true}));
  const std::vector<CheckView> sdb = checks(*cs, "sdb");
  // Fatal, because the lines below index the vector.
  ASSERT_EQ(sdb.size(), 3u);
  EXPECT_EQ(sdb[0], csSlow);
  // NaN is no value equal to itself: looked at field by field.
  EXPECT_EQ(sdb[1].checker, "Slow Disk Checker");
  ASSERT_TRUE(sdb[1].health);
  EXPECT_TRUE(std::isnan(*sdb[1].health));
  ASSERT_EQ(sdb[1].inputs.size(), 2u);
  EXPECT_TRUE(std::isnan(sdb[1].inputs[0].Value()));
  EXPECT_EQ(sdb[1].inputs[1], Input::Pair(write, 0.01, 0.02, 0.1));
  EXPECT_EQ(sdb[2], (CheckView{"SMART Checker",
                               0.8,
                               {Input::Plain(enabled, 1), Input::Pair(realloc, 10, 0, 35)},
                               {},
                               false}));
  // A device that got only a health is listed and can be found, with no checks.
  EXPECT_TRUE(checks(*cs, "sdc").empty());
}

TEST(BuilderTest, EmptyRecord) {
  // The Builder is a temporary that ends with this statement, so the record already has to stand
  // without it.
  std::shared_ptr<const CS> cs = Builder(3, kNode, {}).Finish();
  EXPECT_EQ(cs->CSID(), 3);
  EXPECT_TRUE(cs->Devices().empty());
}

// One Builder makes record after record; each is whole and apart from the
// others, whatever the Builder does next.
TEST(BuilderTest, ReusedForRecordAfterRecord) {
  const Name checker("Slow CS checker"), opTime("cs_op_time");
  Builder b;
  std::vector<std::shared_ptr<const CS>> made;
  for (int i = 0; i < 40; ++i) {
    // Start gives the number, node and time of the next record, so the Builder itself can be made
    // without arguments.
    b.Start(i, kNode, {});
    // A growing number of devices with long names, added in reverse order.
    for (int d = i % 7; d >= 0; --d) {
      const std::string dev = "device-with-a-long-name-" + std::to_string(d);
      const Input in[] = {Input::Pair(opTime, i + d, 0.03, 0.3)};
      b.Add(dev, checker, i * 0.5, in, {});
      b.SetHealth(dev, d * 0.125);
    }
    made.push_back(b.Finish());
  }
  // A record begun and never finished must leave the forty handed out before it as they were.
  b.Start(99, kNode, {});
  b.Add("left-unfinished", checker, 1, {}, {});
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const CS& cs = *made[i];
    EXPECT_EQ(cs.CSID(), i);
    // Fatal, because the loop below indexes Devices() up to this size.
    ASSERT_EQ(cs.Devices().size(), size_t(i % 7 + 1));
    for (int d = 0; d <= i % 7; ++d) {
      const Device& dev = cs.Devices()[d];
      EXPECT_EQ(dev.Name(), "device-with-a-long-name-" + std::to_string(d));
      EXPECT_EQ(dev.Health(), d * 0.125);
      EXPECT_THAT(
          checks(cs, dev.Name()),
          ElementsAre(CheckView{
              "Slow CS checker", i * 0.5, {Input::Pair(opTime, i + d, 0.03, 0.3)}, {}, false}));
    }
  }
}

// The explanations share the Builder's chunks and outlive the Builder: many
// small ones over several chunks, and one larger than a chunk's quarter in
// between, on its own.
TEST(BuilderTest, ExplanationsOutliveTheirBuilderAndChunks) {
  const Name checker("SMART Checker"), realloc("smart_reallocated_sector_ct");
  std::vector<std::shared_ptr<const CS>> made;
  {
    Builder b;
    for (int i = 0; i < 3000; ++i) {
      b.Start(i, kNode, {});
      // Record 1500 is the large one. Its number is a multiple of 10, so it is among those kept
      // below.
      const int devices = i == 1500 ? 1000 : 1;
      for (int d = 0; d < devices; ++d) {
        const Input in[] = {Input::Pair(realloc, i + d, 0, 35)};
        b.Add("sd" + std::to_string(d), checker, 1 - d * 0.001, in, {});
      }
      made.push_back(b.Finish());
    }
  }
  // Only every tenth kept: the chunks of the others stay while one of theirs
  // is held.
  for (size_t i = 0; i < made.size(); ++i) {
    // Drops this vector's hold on nine records out of ten, after the Builder is already gone.
    if (i % 10 != 0) made[i].reset();
  }
  for (int i = 0; i < 3000; i += 10) {
    SCOPED_TRACE(i);
    const CS& cs = *made[i];
    EXPECT_EQ(cs.CSID(), i);
    const size_t devices = i == 1500 ? 1000 : 1;
    ASSERT_EQ(cs.Devices().size(), devices);
    // Among sd0 to sd999 the name sd999 is last by text as well as by number, so the lookup has to
    // reach the far end of the list.
    const Device* d = cs.Find(devices == 1 ? "sd0" : "sd999");
    ASSERT_NE(d, nullptr);
    // The number in the device's name. For the large record it is 999, so the input's value is
    // 1500 + 999 = 2499 and the health is 1 - 0.999, about 0.001.
    const int n = devices == 1 ? 0 : 999;
    EXPECT_THAT(
        checks(cs, d->Name()),
        ElementsAre(CheckView{
            "SMART Checker", 1 - n * 0.001, {Input::Pair(realloc, i + n, 0, 35)}, {}, false}));
  }
}

// A record with devices and healths but no checks, enough for the Holder tests, which look at
// CSIDs and device counts.
std::shared_ptr<const CS> explained(int64_t csid, std::vector<std::string> devices) {
  Builder b(csid, kNode, {});
  for (const std::string& d : devices) b.SetHealth(d, 1);
  return b.Finish();
}

std::vector<int64_t> ids(const Set& s) {
  std::vector<int64_t> out;
  for (const auto& cs : s.CSes) out.push_back(cs->CSID());
  return out;
}

TEST(HolderTest, UpdatesMergeByCSIDAndCountVersions) {
  Holder h;
  std::shared_ptr<const Set> empty = h.Latest();
  // There is a set even before the first Update, so a reader needs no null check.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Version, 0u);
  EXPECT_TRUE(empty->CSes.empty());
  EXPECT_EQ(empty->DeviceCount, 0u);

  h.Update({});
  // Compares pointers, not contents: no new set may be published, not even an equal one.
  EXPECT_EQ(h.Latest(), empty) << "an empty update changes nothing";

  auto cs9 = explained(9, {"sda"});
  auto cs2 = explained(2, {"sda", "sdb"});
  h.Update({cs9, cs2});
  std::shared_ptr<const Set> first = h.Latest();
  // One Update makes one version, however many records it carries.
  EXPECT_EQ(first->Version, 1u);
  EXPECT_THAT(ids(*first), ElementsAre(2, 9));
  EXPECT_EQ(first->DeviceCount, 3u);
  EXPECT_EQ(h.Latest(), first) << "the same set until it changes";

  // A newer explanation of 9, a new CS 5 given twice (the later counts), 2
  // untouched and shared with the set before.
  auto cs9b = explained(9, {"sda", "sdb", "sdc"});
  auto cs5a = explained(5, {"sda"});
  auto cs5b = explained(5, {"sdx", "sdy"});
  h.Update({cs5a, cs9b, cs5b});
  std::shared_ptr<const Set> second = h.Latest();
  EXPECT_EQ(second->Version, 2u);
  EXPECT_THAT(ids(*second), ElementsAre(2, 5, 9));
  // The same object as before, not a rebuilt copy: an update replaces only the CSes it names.
  EXPECT_EQ(second->CSes[0], cs2);
  EXPECT_EQ(second->CSes[1], cs5b);
  EXPECT_EQ(second->CSes[2], cs9b);
  // Two devices from cs2, two from cs5b and three from cs9b; cs5a, overridden within the same
  // update, adds nothing.
  EXPECT_EQ(second->DeviceCount, 7u);
  // The set given out before is unchanged.
  EXPECT_THAT(ids(*first), ElementsAre(2, 9));
  EXPECT_EQ(first->CSes[1], cs9);

  const int64_t unknown[] = {4};
  h.Forget(unknown);
  EXPECT_EQ(h.Latest(), second) << "forgetting nothing held changes nothing";
  // Both go in one step, so the version rises by one, from 2 to 3, and only cs5b with its two
  // devices is left.
  const int64_t gone[] = {9, 2};
  h.Forget(gone);
  std::shared_ptr<const Set> third = h.Latest();
  EXPECT_EQ(third->Version, 3u);
  EXPECT_THAT(ids(*third), ElementsAre(5));
  EXPECT_EQ(third->DeviceCount, 2u);
}

// Readers take whole sets while the writer publishes: every set seen is
// sorted, counts its devices and has a version no older than the one seen
// before it.
TEST(HolderTest, ReadersSeeWholeSetsWhileUpdated) {
  Holder h;
  constexpr int kUpdates = 300;
  std::atomic<bool> done = false;
  std::atomic<int> bad = 0;
  // Declared after h, done and bad, which the threads use by reference: members of this scope end
  // in reverse order, and a jthread joins when destroyed.
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.push_back(thread::Start("reader", [&] {
      uint64_t last = 0;
      while (!done.load()) {
        // Taken once for each pass, so that order, count and version are all judged on one set; a
        // second call could return a newer one.
        std::shared_ptr<const Set> s = h.Latest();
        size_t devices = 0;
        for (size_t i = 0; i < s->CSes.size(); ++i) {
          devices += s->CSes[i]->Devices().size();
          // Equal neighbours are bad too, since a set holds a CSID once.
          if (i > 0 && s->CSes[i - 1]->CSID() >= s->CSes[i]->CSID()) ++bad;
        }
        // An unchanged version is fine, as a reader can get the same set twice; only a step back
        // counts.
        if (devices != s->DeviceCount || s->Version < last) ++bad;
        last = s->Version;
      }
    }));
  }
  for (int i = 0; i < kUpdates; ++i) {
    // The first record cycles through CSIDs 0 to 16, the second through 100 to 104, so early
    // updates add CSes and later ones replace them.
    h.Update({explained(i % 17, {"sda", "sdb"}), explained(100 + i % 5, {"sda"})});
  }
  // Must come before the clear, which joins the threads: their loops end only once this is true.
  // After the join bad no longer changes.
  done = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  // Replacing a CS counts as a change even when the new record has the same devices, so 300
  // updates give version 300.
  EXPECT_EQ(h.Latest()->Version, uint64_t{kUpdates});
  // 17 CSIDs from the first record and 5 from the second.
  EXPECT_EQ(h.Latest()->CSes.size(), 22u);
}

}  // namespace
}  // namespace diskmon::analyzer::explain
