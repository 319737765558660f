/*
 * Checks the alert memory on simulated time. The two table-driven tests each run their steps
 * through one memory and one clock, so a step's outcome depends on those before it and the steps
 * cannot be reordered. The restore test instead builds entries of chosen ages, then checks both
 * the resulting list and what later registrations return. Listings are compared as text, with
 * times counted from the test's start.
 */
#include "pkg/analyzer/alerts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diskmon::analyzer {
namespace {

// ctx carries the same clock object the tests hold, so advancing clock moves the time
// RegisterAlert reads. GoogleTest builds a new fixture for each test, so each starts with an empty
// memory.
class AlertsTest : public ::testing::Test {
 protected:
  AlertMemory memory;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = WithClock(Context::Background(), clock);
};

TEST_F(AlertsTest, StringAndEqual) {
  DeviceAlert a = NewDeviceAlert(*clock, "sdb", kAlertSlowDisk);
  EXPECT_EQ(a.String(), "sdb Slow Disk");
  EXPECT_EQ(a.Time, clock->Now());
  clock->Advance(std::chrono::seconds(5));
  DeviceAlert later = NewDeviceAlert(*clock, "sdb", kAlertSlowDisk);
  EXPECT_TRUE(a.Equal(later)) << "Time is not compared";
  EXPECT_FALSE(a.Equal(NewDeviceAlert(*clock, "sdc", kAlertSlowDisk)));
  EXPECT_FALSE(a.Equal(NewDeviceAlert(*clock, "sdb", kAlertSlowCS)));

  Alert alert;
  // Assigning through the base fills only the DeviceAlert part, as Analyzer::handle does when it
  // makes an event; CS stays null and Health 0.
  static_cast<DeviceAlert&>(alert) = a;
  EXPECT_EQ(alert.String(), "sdb Slow Disk");
  EXPECT_TRUE(alert.Equal(later));
}

// Each step registers (csid, device, type) after advancing the clock by
// `after` and expects it let out or held back.
TEST_F(AlertsTest, LetsEachAlertOutOncePerWeek) {
  using std::chrono::hours;
  using std::chrono::seconds;
  struct Step {
    const char* name;
    Duration after;
    int64_t csid;
    const char* device;
    std::string_view type;
    bool letOut;
  };
  // The delays add up. The first alert is registered at 0 and the next four steps run at 30 s, so
  // 6 days less 30 s lands on exactly 6 days, and 24 hours more on exactly 7, where the alert is
  // still held back. One second later it goes out and its week starts anew. CS 2 is then asked at
  // 7 days + 2 s, when its own alert from 30 s is 7 days - 28 s old.
  const Step steps[] = {
      {"first", Duration(0), 1, "sda", kAlertSlowDisk, true},
      {"same again", seconds(30), 1, "sda", kAlertSlowDisk, false},
      {"other type", Duration(0), 1, "sda", kAlertSlowCS, true},
      {"other device", Duration(0), 1, "sdb", kAlertSlowDisk, true},
      {"other CS", Duration(0), 2, "sda", kAlertSlowDisk, true},
      {"6 days after the first", hours(6 * 24) - seconds(30), 1, "sda", kAlertSlowDisk, false},
      {"7 days exactly", hours(24), 1, "sda", kAlertSlowDisk, false},
      {"7 days and 1 s", seconds(1), 1, "sda", kAlertSlowDisk, true},
      {"held back again", seconds(1), 1, "sda", kAlertSlowDisk, false},
      // CS 2 registered 30 s after the first, and its memory is pruned only
      // when CS 2 registers again.
      {"other CS 7 days - 28 s after", Duration(0), 2, "sda", kAlertSlowDisk, false},
      {"other CS 7 days + 1 s after", seconds(29), 2, "sda", kAlertSlowDisk, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock->Advance(s.after);
    std::optional<DeviceAlert> a = memory.RegisterAlert(ctx, s.csid, s.device, s.type);
    EXPECT_EQ(a.has_value(), s.letOut);
    if (a) {
      EXPECT_EQ(a->Device, s.device);
      EXPECT_EQ(a->Alert, s.type);
      EXPECT_EQ(a->Time, clock->Now());
    }
  }
}

// The entries as "csid device type +seconds since start".
std::vector<std::string> listed(const AlertMemory& m, TimePoint start) {
  std::vector<std::string> out;
  for (const RememberedAlert& e : m.Entries()) {
    // Subtracting start keeps the expected strings independent of the time at which the FakeClock
    // begins.
    out.push_back(fmt::format(
        "{} {} +{}", e.CSID, e.Alert.String(),
        std::chrono::duration_cast<std::chrono::seconds>(e.Alert.Time - start).count()));
  }
  return out;
}

TEST_F(AlertsTest, EntriesListWhatTheMemoryHoldsAndVersionFollowsEveryChange) {
  using std::chrono::hours;
  using std::chrono::seconds;
  const TimePoint start = clock->Now();
  EXPECT_TRUE(memory.Entries().empty());
  uint64_t version = memory.Version();

  struct Step {
    const char* name;
    Duration after;
    int64_t csid;
    const char* device;
    std::string_view type;
    bool changes;
    std::vector<std::string> want;
  };
  // The last step runs at 30 s + 7 days - 29 s, which is 7 days + 1 s. The sda alert from +0 has
  // then expired and is pruned, while sdc from +20 is 7 days - 19 s old and holds its repetition
  // back. The version therefore changes although nothing is let out.
  const Step steps[] = {
      {"first", Duration(0), 9, "sda", kAlertSlowDisk, true, {"9 sda Slow Disk +0"}},
      {"a lower CS ID is listed first",
       seconds(10),
       2,
       "sdb",
       kAlertSlowCS,
       true,
       {"2 sdb Slow CS +10", "9 sda Slow Disk +0"}},
      {"in the order let out within a CS",
       seconds(10),
       9,
       "sdc",
       kAlertFailedCS,
       true,
       {"2 sdb Slow CS +10", "9 sda Slow Disk +0", "9 sdc Failed CS +20"}},
      {"held back: no change",
       seconds(10),
       9,
       "sda",
       kAlertSlowDisk,
       false,
       {"2 sdb Slow CS +10", "9 sda Slow Disk +0", "9 sdc Failed CS +20"}},
      {"held back, but the CS's oldest is forgotten",
       hours(7 * 24) - seconds(29),
       9,
       "sdc",
       kAlertFailedCS,
       true,
       {"2 sdb Slow CS +10", "9 sdc Failed CS +20"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock->Advance(s.after);
    (void)memory.RegisterAlert(ctx, s.csid, s.device, s.type);
    EXPECT_EQ(listed(memory, start), s.want);
    // Only a difference is checked, not its size: a call that both prunes and registers raises the
    // version twice.
    EXPECT_EQ(memory.Version() != version, s.changes);
    version = memory.Version();
  }
}

TEST_F(AlertsTest, RestoreReplacesTheMemoryLessWhatIsOlderThanAWeek) {
  using std::chrono::hours;
  using std::chrono::seconds;
  const TimePoint start = clock->Now();
  ASSERT_TRUE(memory.RegisterAlert(ctx, 1, "sdz", kAlertSlowDisk));  // replaced below

  clock->Advance(hours(8 * 24));
  const TimePoint now = clock->Now();
  auto entry = [&](int64_t csid, const char* device, std::string_view type, TimePoint at) {
    return RememberedAlert{csid, DeviceAlert{device, AlertType(type), at}};
  };
  const uint64_t before = memory.Version();
  // CS 5 is given before CS 3, and its newer entry before its older one, to show that listing
  // sorts by CS ID but keeps the given order within a CS.
  memory.Restore(
      {
          entry(5, "sdb", kAlertSlowCS, now - hours(24)),
          entry(3, "sda", kAlertSlowDisk, now - hours(7 * 24) - seconds(1)),  // too old
          entry(5, "sda", kAlertSlowCS, now - hours(6 * 24)),
          entry(3, "sdb", kAlertSlowDisk, now - hours(7 * 24)),  // exactly 7 days: kept
      },
      now);
  EXPECT_NE(memory.Version(), before);
  // With now at 8 days after start, an age of 7 days gives +86400, 1 day +604800 and 6 days
  // +172800. Entries does not prune by age, so sdz would still show at +0 had Restore not cleared
  // the memory first.
  EXPECT_EQ(listed(memory, start),
            (std::vector<std::string>{"3 sdb Slow Disk +86400", "5 sdb Slow CS +604800",
                                      "5 sda Slow CS +172800"}));

  // What was restored holds alerts back as if let out by this memory.
  EXPECT_FALSE(memory.RegisterAlert(ctx, 5, "sda", kAlertSlowCS));
  // The clock has not moved since now, so this entry is still exactly 7 days old and survives the
  // pruning in RegisterAlert too.
  EXPECT_FALSE(memory.RegisterAlert(ctx, 3, "sdb", kAlertSlowDisk));
  EXPECT_TRUE(memory.RegisterAlert(ctx, 3, "sda", kAlertSlowDisk)) << "dropped at restore";
  EXPECT_TRUE(memory.RegisterAlert(ctx, 1, "sdz", kAlertSlowDisk)) << "replaced at restore";
}

}  // namespace
}  // namespace diskmon::analyzer
