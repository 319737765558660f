#include "pkg/analyzer/alerts.h"

#include <gtest/gtest.h>

namespace diskmon::analyzer {
namespace {

class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAlertsForTest(); }
  void TearDown() override { ResetAlertsForTest(); }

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
    std::optional<DeviceAlert> a = RegisterAlert(ctx, s.csid, s.device, s.type);
    EXPECT_EQ(a.has_value(), s.letOut);
    if (a) {
      EXPECT_EQ(a->Device, s.device);
      EXPECT_EQ(a->Alert, s.type);
      EXPECT_EQ(a->Time, clock->Now());
    }
  }
}

}  // namespace
}  // namespace diskmon::analyzer
