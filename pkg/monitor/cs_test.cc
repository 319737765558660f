/*
 * Checks the printed, JSON and stored forms of a CS record, and the zone offset that LocalTime
 * attaches to an instant. The record tests start from newCS and fill it through Metrics.Set,
 * AddDeviceMetric or direct field writes. The text form leaves the order of metrics open, so those
 * lines are sorted before comparing, while the JSON order is fixed and compared as one whole
 * string. The last test changes the process's TZ variable, which the others leave alone.
 */
#include "pkg/monitor/cs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <vector>

namespace diskmon::monitor {
namespace {

using namespace std::chrono_literals;

// The expected strings below spell these descriptions out again, so changing one here means
// changing it there too.
constexpr std::string_view kOpTime = "The mean time per IO request";
constexpr std::string_view kStatus = "Status of the CS as seen by master MDS";
constexpr std::string_view kRead = "The mean time per disk read request";
constexpr std::string_view kWrite = "The mean time per disk write request";

// The newline that ends the text yields no extra empty element, so the result's size is the number
// of printed lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// An untouched record still prints its header line, and its JSON keeps each field, with [] and {}
// for the empty ones.
TEST(CSTest, NewRecord) {
  CS cs = newCS(7);
  EXPECT_EQ(cs.String(), "============ CS 7 ============\n");
  EXPECT_EQ(cs.JSON(), R"({"id":7,"node_name":"","node_id":"00000000-0000-0000-0000-000000000000",)"
                       R"("devices":[],"last_scrape":"1970-01-01T00:00:00Z","metrics":{},)"
                       R"("devices_metrics":{}})");
}

TEST(CSTest, TextFormLines) {
  CS cs = newCS(-3);
  cs.Devices = {"sda", "sdb", "sdc"};
  cs.Metrics.Set("cs_op_time", MetricSingleValue{kOpTime, 0.5});
  cs.Metrics.Set("cs_status", MetricString{kStatus, "active"});
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the metric was accepted.
  ASSERT_FALSE(cs.AddDeviceMetric("disk_read_time", kRead, "sdb", 0.25));
  ASSERT_FALSE(cs.AddDeviceMetric("disk_write_time", kWrite, "sdb", 2));

  std::vector<std::string> got = lines(cs.String());
  // Six lines: the header, two CS metrics, the sdb heading and its two metrics. The assertion must
  // stop the test on a mismatch, since the code below indexes got by fixed positions.
  ASSERT_EQ(got.size(), 6u) << cs.String();
  EXPECT_EQ(got[0], "============ CS -3 ============");
  std::vector<std::string> csLines(got.begin() + 1, got.begin() + 3);
  std::sort(csLines.begin(), csLines.end());
  EXPECT_EQ(csLines[0], "cs_op_time{The mean time per IO request} 0.500000");
  EXPECT_EQ(csLines[1], "cs_status{Status of the CS as seen by master MDS} active");
  EXPECT_EQ(got[3], "> sdb:") << "sda and sdc have no metrics and print nothing";
  // Sorting starts after the heading at index 3, so the check on the heading's position still
  // counts.
  std::vector<std::string> devLines(got.begin() + 4, got.end());
  std::sort(devLines.begin(), devLines.end());
  EXPECT_EQ(devLines[0], "disk_read_time{The mean time per disk read request} 0.250000");
  EXPECT_EQ(devLines[1], "disk_write_time{The mean time per disk write request} 2.000000");
}

TEST(CSTest, AddDeviceMetric) {
  struct Add {
    std::string_view key;
    std::string_view device;
    double value;
    // Empty when the add must succeed; otherwise the exact error text.
    std::string wantErr;
  };
  struct Case {
    std::string name;
    std::vector<Add> adds;
    // device -> its keys and values as text form lines, sorted
    std::map<std::string, std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"two keys for one device",
       {{"disk_read_time", "sda", 1, ""}, {"disk_write_time", "sda", 2, ""}},
       {{"sda",
         {"disk_read_time{The mean time per disk read request} 1.000000",
          "disk_write_time{The mean time per disk write request} 2.000000"}}}},
      {"one key for two devices",
       {{"disk_read_time", "sda", 1, ""}, {"disk_read_time", "sdb", 3, ""}},
       {{"sda", {"disk_read_time{The mean time per disk read request} 1.000000"}},
        {"sdb", {"disk_read_time{The mean time per disk read request} 3.000000"}}}},
      {"a second value is refused and the first stays",
       {{"disk_read_time", "sda", 1, ""},
        {"disk_read_time", "sda", 9, "metric disk_read_time is already exists for device sda"}},
       {{"sda", {"disk_read_time{The mean time per disk read request} 1.000000"}}}},
  };
  // Each case by the key's texts and by the key interned beforehand.
  for (const bool interned : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(interned ? "interned" : "texts");
      CS cs = newCS(1);
      for (const Add& a : c.adds) {
        // A key other than disk_read_time gets the write description, so a case with a third key
        // needs this choice extended.
        std::string_view desc = a.key == "disk_read_time" ? kRead : kWrite;
        Error err = interned
                        ? cs.AddDeviceMetric(metrics_internal::Intern(
                                                 a.key, desc, metrics_internal::Kind::kSingleValue),
                                             a.device, a.value)
                        : cs.AddDeviceMetric(a.key, desc, a.device, a.value);
        EXPECT_EQ(err.Text(), a.wantErr) << c.name;
      }
      // Rebuilt from what the record really holds, so a missing device, a surplus one or a wrong
      // value shows up in a single comparison with want.
      std::map<std::string, std::vector<std::string>> got;
      for (const auto& [device, metrics] : cs.DevicesMetrics) {
        for (auto [key, metric] : metrics) {
          EXPECT_TRUE(metric.IsSingleValue()) << c.name;
          got[device].push_back(std::string(key) + metric.String());
        }
        std::sort(got[device].begin(), got[device].end());
      }
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Values are added out of order on purpose: cs_status before cs_op_time, sdb before sda, and the
// write time before the read time. The output must have each of these pairs in ascending order.
TEST(CSTest, JSONForm) {
  CS cs = newCS(1025);
  cs.NodeName = "node-1.example<";
  // Parsed from upper case; the JSON must show the canonical lower-case form.
  cs.NodeID = *uuid::Parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  // Unlike the device metrics, this list keeps its given order and its repeated name.
  cs.Devices = {"sdb", "sda", "sdb"};
  // The instant is 02:06:07.12 UTC on 2021-03-04, so an offset of three hours must print as
  // 05:06:07.12+03:00, with the zeros after .12 dropped.
  cs.LastScrape = log::Timestamp{TimePoint(1'614'823'567s + 120ms), 3h};
  cs.Metrics.Set("cs_status", MetricString{kStatus, "active"});
  // The sum is not exactly 0.3; the JSON must keep the digits that the six decimals of the text
  // form would round away.
  cs.Metrics.Set("cs_op_time", MetricSingleValue{kOpTime, 0.1 + 0.2});
  // The three device values are number edge cases: 1e21 must come out in exponent form, negative
  // zero must keep its sign, and NaN, which JSON has no number for, must become a string.
  ASSERT_FALSE(cs.AddDeviceMetric("disk_write_time", kWrite, "sdb", 1e21));
  ASSERT_FALSE(cs.AddDeviceMetric("disk_read_time", kRead, "sdb", -0.0));
  ASSERT_FALSE(cs.AddDeviceMetric("disk_read_time", kRead, "sda", std::nan("")));
  EXPECT_EQ(
      cs.JSON(),
      R"({"id":1025,"node_name":"node-1.example\u003c",)"
      R"("node_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","devices":["sdb","sda","sdb"],)"
      R"("last_scrape":"2021-03-04T05:06:07.12+03:00",)"
      R"("metrics":{"cs_op_time":{"description":"The mean time per IO request",)"
      R"("value":0.30000000000000004},)"
      R"("cs_status":{"description":"Status of the CS as seen by master MDS","value":"active"}},)"
      R"("devices_metrics":{)"
      R"("sda":{"disk_read_time":{"description":"The mean time per disk read request",)"
      R"("value":"NaN"}},)"
      R"("sdb":{"disk_read_time":{"description":"The mean time per disk read request",)"
      R"("value":-0},)"
      R"("disk_write_time":{"description":"The mean time per disk write request",)"
      R"("value":1e+21}}}})");
}

// POSIX TZ strings count hours west of Greenwich as positive, so IST-5:30 lies 5 h 30 min ahead of
// UTC. tzset must follow each change of TZ for the C library to pick it up.
TEST(LocalTimeTest, KeepsInstantAndTakesZoneOffset) {
  setenv("TZ", "IST-5:30", 1);  // POSIX form: needs no zone database
  tzset();
  log::Timestamp t = LocalTime(TimePoint(1'614'823'567s));
  // Only the offset is added; the instant must not be shifted by it.
  EXPECT_EQ(t.instant, TimePoint(1'614'823'567s));
  EXPECT_EQ(t.utcOffset, 5h + 30min);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LocalTime(TimePoint(0s)).utcOffset, 0s);
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace diskmon::monitor
