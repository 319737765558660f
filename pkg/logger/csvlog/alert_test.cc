/*
 * Checks the CSV row in both directions: alerts become records with known texts, records become
 * rows again, and bad records give exact error texts. The samples share one CS and one fixed
 * instant, and the device chosen decides whether all, one or none of the device readings are
 * present. Tests that turn an alert into a row with known local digits first fix the process's
 * time zone, since the conversion reads it. Parsing needs no such guard because it takes the
 * digits as UTC.
 */
#include "pkg/logger/csvlog/alert.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

namespace diskmon::csvlog {
namespace {

using namespace std::chrono;
using monitor::MetricSingleValue;

// NaN is unequal even to itself, so the tests below compare it through isnan or through its
// printed text.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 2024-03-05 06:07:08.9 UTC.
const system_clock::time_point kTime =
    sys_days(year(2024) / 3 / 5) + hours(6) + minutes(7) + seconds(8) + milliseconds(900);

// Runs the test body in a fixed time zone, restoring the process's one.
class ZoneGuard {
 public:
  // Changes the environment of the whole process, so no other thread should read the zone
  // meanwhile. The tzset call makes the C library take up the new value.
  explicit ZoneGuard(const char* tz) {
    // Copied into a string at once, because the setenv below may invalidate the text that getenv
    // points to.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A TZ that was not set before is removed again rather than given some value.
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Each SMART counter of "sdb" has its own column number as value, such as 187 for "SMART 187", so
// two swapped columns show up in the expected texts.
std::shared_ptr<const monitor::CS> sampleCS() {
  auto cs = std::make_shared<monitor::CS>();
  cs->ID = 1027;
  cs->NodeName = "node-1.example:9100";
  cs->Devices = {"sdb", "sdc"};
  // Belongs to the CS, not to a device, so it appears as "CS AVG IOLAT" in the rows of all three
  // devices tested.
  cs->Metrics.Set("cs_op_time", MetricSingleValue{"op time", 0.25});
  const std::pair<const char*, double> sdb[] = {
      {"scsi_failures", 3},
      {"disk_read_time", 0.0125},
      {"disk_write_time", 1.5},
      {"smart_reallocated_sector_ct", 5},
      {"smart_reported_uncorrect", 187},
      {"smart_command_timeout", 188},
      {"smart_current_pending_sector", 197},
      {"smart_offline_uncorrectable", 198},
      {"smart_media_wearout_indicator", 233},
      {"smart_device_healthy", 0},
  };
  for (const auto& [key, v] : sdb) EXPECT_FALSE(cs->AddDeviceMetric(key, "desc", "sdb", v));
  // sdc has one metric only.
  EXPECT_FALSE(cs->AddDeviceMetric("disk_read_time", "desc", "sdc", kNaN));
  return cs;
}

// The time is fixed at kTime, whose 0.9 s show whether fractions are cut off or rounded.
analyzer::Alert alertFor(std::shared_ptr<const monitor::CS> cs, std::string device, double health) {
  analyzer::Alert a;
  a.Device = std::move(device);
  a.DeviceAlert::Alert = std::string(analyzer::kAlertSlowDisk);
  a.Time = kTime;
  a.CS = std::move(cs);
  a.Health = health;
  return a;
}

TEST(AlertTest, HeadersInColumnOrder) {
  // Spelled out here, so a changed text or order in Headers fails the test.
  EXPECT_EQ(Alert::Headers(),
            (std::vector<std::string>{"CS ID", "Node", "Device", "Status", "Time", "Health",
                                      "SCSI Failures", "CS AVG IOLAT", "DISK READ AVG LAT",
                                      "DISK WRITE AVG LAT", "SMART 5", "SMART 187", "SMART 188",
                                      "SMART 197", "SMART 198", "SMART 233", "SMART Healthy"}));
}

TEST(AlertTest, NewAlertRecord) {
  // In this notation the sign counts westwards, hence the minus for a zone in the east. 06:07:08.9
  // UTC becomes "09:07:08".
  ZoneGuard zone("XST-3");  // three hours east of UTC, no summer time
  const auto cs = sampleCS();
  struct TestCase {
    std::string name;
    std::string device;
    double health;
    std::vector<std::string> want;
  };
  const TestCase cases[] = {
      {"every metric",
       "sdb",
       0.5,
       {"1027", "node-1.example:9100", "sdb", "Slow Disk", "2024-03-05 09:07:08", "0.500000",
        "3.000000", "0.250000", "0.012500", "1.500000", "5.000000", "187.000000", "188.000000",
        "197.000000", "198.000000", "233.000000", "false"}},
      {"device with one metric",
       "sdc",
       0.75,
       {"1027", "node-1.example:9100", "sdc", "Slow Disk", "2024-03-05 09:07:08", "0.750000", "n/a",
        "0.250000", "NaN", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a"}},
      {"device without metrics: the CS's own stay",
       "sdz",
       0,
       {"1027", "node-1.example:9100", "sdz", "Slow Disk", "2024-03-05 09:07:08", "0.000000", "n/a",
        "0.250000", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a"}},
  };
  for (const TestCase& tc : cases) {
    Alert a = NewAlert(alertFor(cs, tc.device, tc.health));
    // The row keeps the full instant; the fraction is lost when Record prints it.
    EXPECT_EQ(a.Time.instant, kTime) << tc.name;
    EXPECT_EQ(a.Time.utcOffset, hours(3)) << tc.name;
    EXPECT_EQ(a.Record(), tc.want) << tc.name;
  }

  // The opposite of the sample: no operation time for the CS, and a health flag of 1, which prints
  // as "true" where 0 gave "false".
  auto healthy = std::make_shared<monitor::CS>();
  EXPECT_FALSE(healthy->AddDeviceMetric("smart_device_healthy", "d", "sda", 1));
  Alert a = NewAlert(alertFor(healthy, "sda", 1));
  EXPECT_EQ(a.Record()[7], "n/a");
  EXPECT_EQ(a.Record()[16], "true");
}

TEST(AlertTest, RecordQuotesNothingItself) {
  // Record gives plain texts; quoting is the CSV writer's business.
  Alert a;
  a.Node = "node, with \"comma\"";
  a.Time = {kTime, seconds(0)};
  // Health is a plain double and SMART233 an optional one; infinities print alike for both, with
  // an explicit plus sign.
  a.Health = -kInf;
  a.SMART233 = kInf;
  auto r = a.Record();
  EXPECT_EQ(r[1], "node, with \"comma\"");
  EXPECT_EQ(r[4], "2024-03-05 06:07:08");
  EXPECT_EQ(r[5], "-Inf");
  EXPECT_EQ(r[15], "+Inf");
}

TEST(AlertTest, RoundTrip) {
  ZoneGuard zone("XST-3");
  const auto cs = sampleCS();
  for (const char* device : {"sdb", "sdc", "sdz"}) {
    // Seven decimals, one more than is printed, so the value comes back rounded as 0.123457.
    Alert in = NewAlert(alertFor(cs, device, 0.1234567));
    auto out = FromRecord(in.Record());
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->CSID, in.CSID);
    EXPECT_EQ(out->Node, in.Node);
    EXPECT_EQ(out->Device, in.Device);
    EXPECT_EQ(out->Alert, in.Alert);
    // The digits of the local time, read as UTC, without the fraction.
    EXPECT_EQ(out->Time.instant, floor<seconds>(kTime) + hours(3)) << device;
    EXPECT_EQ(out->Time.utcOffset, seconds(0));
    // An exact comparison works, because the parsed text and the literal are the same decimal
    // number.
    EXPECT_EQ(out->Health, 0.123457);
    // Presence must agree first, then two missing values or two NaNs count as equal. 5e-7 is half
    // a unit of the sixth decimal, the most that rounding can change.
    const auto same = [](const std::optional<double>& a, const std::optional<double>& b) {
      if (a.has_value() != b.has_value()) return false;
      if (!a) return true;
      return (std::isnan(*a) && std::isnan(*b)) || std::abs(*a - *b) < 5e-7;
    };
    EXPECT_TRUE(same(out->SCSIFailures, in.SCSIFailures)) << device;
    EXPECT_TRUE(same(out->CSAVGLatency, in.CSAVGLatency)) << device;
    EXPECT_TRUE(same(out->DiskReadAVGLatency, in.DiskReadAVGLatency)) << device;
    EXPECT_TRUE(same(out->DiskWriteAVGLatency, in.DiskWriteAVGLatency)) << device;
    EXPECT_TRUE(same(out->SMART5, in.SMART5)) << device;
    EXPECT_TRUE(same(out->SMART187, in.SMART187)) << device;
    EXPECT_TRUE(same(out->SMART188, in.SMART188)) << device;
    EXPECT_TRUE(same(out->SMART197, in.SMART197)) << device;
    EXPECT_TRUE(same(out->SMART198, in.SMART198)) << device;
    EXPECT_TRUE(same(out->SMART233, in.SMART233)) << device;
    EXPECT_EQ(out->SMARTSelfcheck, in.SMARTSelfcheck) << device;
  }

  // Values that the helper above cannot compare: the difference of two equal infinities is NaN, so
  // they are checked directly.
  Alert inf;
  inf.Time = {kTime, seconds(0)};
  inf.Health = kNaN;
  inf.SCSIFailures = kInf;
  inf.CSAVGLatency = -kInf;
  inf.SMARTSelfcheck = true;
  auto out = FromRecord(inf.Record());
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(std::isnan(out->Health));
  EXPECT_EQ(out->SCSIFailures, kInf);
  EXPECT_EQ(out->CSAVGLatency, -kInf);
  EXPECT_EQ(out->SMARTSelfcheck, true);
  // Compares texts, since the NaN health would make the values themselves unequal.
  EXPECT_EQ(out->Record(), inf.Record());
}

// Valid in every field, on a leap day that exists. The failure cases replace one field each, so
// the error can come from that field alone.
std::vector<std::string> goodRow() {
  return {"7",   "node", "sdb", "Slow CS", "2024-02-29 23:59:59",
          "0.5", "1",    "2",   "3",       "4",
          "5",   "6",    "7",   "8",       "9",
          "10",  "true"};
}

TEST(AlertTest, FromRecordFailures) {
  struct TestCase {
    std::string name;
    size_t field;
    std::string value;
    std::string err;
  };
  // 9223372036854775808 is 2^63, one more than int64_t holds. The two out-of-range years have the
  // right layout and are real dates, so they get a message different from that of malformed times.
  // "n/a" is an error for health, though it is accepted for the readings.
  const TestCase cases[] = {
      {"CS ID not a number", 0, "x7", "parsing CS ID \"x7\": invalid integer"},
      {"CS ID with fraction", 0, "7.0", "parsing CS ID \"7.0\": invalid integer"},
      {"CS ID too big", 0, "9223372036854775808",
       "parsing CS ID \"9223372036854775808\": invalid integer"},
      {"time with zone", 4, "2024-02-29T23:59:59Z",
       "parsing time \"2024-02-29T23:59:59Z\": not a valid time as YYYY-MM-DD hh:mm:ss"},
      {"no leap day", 4, "2023-02-29 23:59:59",
       "parsing time \"2023-02-29 23:59:59\": not a valid time as YYYY-MM-DD hh:mm:ss"},
      {"hour 24", 4, "2024-02-28 24:00:00",
       "parsing time \"2024-02-28 24:00:00\": not a valid time as YYYY-MM-DD hh:mm:ss"},
      {"short month", 4, "2024-2-28 10:00:00",
       "parsing time \"2024-2-28 10:00:00\": not a valid time as YYYY-MM-DD hh:mm:ss"},
      {"year beyond the clock", 4, "4048-12-31 23:59:59",
       "parsing time \"4048-12-31 23:59:59\": out of range"},
      {"year before the clock", 4, "1677-01-01 00:00:00",
       "parsing time \"1677-01-01 00:00:00\": out of range"},
      {"health abc", 5, "abc", "parsing health \"abc\": invalid number"},
      {"health n/a", 5, "n/a", "parsing health \"n/a\": invalid number"},
  };
  for (const TestCase& tc : cases) {
    auto row = goodRow();
    row[tc.field] = tc.value;
    auto a = FromRecord(row);
    ASSERT_FALSE(a) << tc.name;
    EXPECT_EQ(a.error().Text(), tc.err) << tc.name;
  }
  // No field at all, one too few and one too many.
  for (size_t n : {0, 16, 18}) {
    auto row = goodRow();
    row.resize(n);
    auto a = FromRecord(row);
    ASSERT_FALSE(a) << n;
    EXPECT_EQ(a.error().Text(), "invalid record format of Alert");
  }
}

TEST(AlertTest, ParseTimeAtTheEndsOfTheClock) {
  // The clock's 2^63 nanoseconds end about 0.85 s after 23:47:16, so that second is the last whole
  // one that fits, and :17 is refused. At the other end the first whole second is 00:12:44.
  auto last = ParseTime("2262-04-11 23:47:16");
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(FormatTime(*last), "2262-04-11 23:47:16");
  auto first = ParseTime("1677-09-21 00:12:44");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(FormatTime(*first), "1677-09-21 00:12:44");
  EXPECT_FALSE(ParseTime("2262-04-11 23:47:17"));
  EXPECT_FALSE(ParseTime("1677-09-21 00:12:43"));
}

TEST(AlertTest, FromRecordLenientFields) {
  auto row = goodRow();
  row[6] = "abc";
  row[10] = "";
  // Exponents are accepted: this reads as 1000.
  row[15] = "1e3";
  // Not one of the accepted spellings, so the value is missing rather than false.
  row[16] = "yes";
  auto a = FromRecord(row);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->SCSIFailures, std::nullopt);
  EXPECT_EQ(a->SMART5, std::nullopt);
  EXPECT_EQ(a->SMART233, 1000);
  EXPECT_EQ(a->SMARTSelfcheck, std::nullopt);
  EXPECT_EQ(a->CSAVGLatency, 2);
  EXPECT_EQ(a->CSID, 7);
  EXPECT_EQ(a->Time.instant, sys_days(year(2024) / 2 / 29) + hours(23) + minutes(59) + seconds(59));

  for (const auto& [text, want] :
       std::vector<std::pair<std::string, std::optional<bool>>>{{"1", true},
                                                                {"t", true},
                                                                {"T", true},
                                                                {"TRUE", true},
                                                                {"True", true},
                                                                {"0", false},
                                                                {"f", false},
                                                                {"F", false},
                                                                {"FALSE", false},
                                                                {"False", false},
                                                                {"n/a", std::nullopt},
                                                                {"tRUE", std::nullopt}}) {
    // The other odd fields stay in the row, and each parse still succeeds. Mixed case such as
    // "tRUE" gives a missing value.
    row[16] = text;
    auto b = FromRecord(row);
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(b->SMARTSelfcheck, want) << text;
  }
}

}  // namespace
}  // namespace diskmon::csvlog
