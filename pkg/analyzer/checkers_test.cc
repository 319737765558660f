/*
 * Runs each checker on small hand-made CS records and compares healths, alerts, log text and
 * explanations with figures worked out from the default rules. The helpers build a record and
 * flatten a CheckResult or a Notes into plain maps and strings, which the tables then compare.
 * Most tests are tables of cases walked by one loop. Alerts depend on the fixture's memory and
 * fake clock, so within a test the order of the checks matters: a condition already let out is
 * held back the next time. The last test fills the process-wide registry, which outlives any
 * fixture.
 */
#include "pkg/analyzer/checkers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "pkg/analyzer/config.h"
#include "pkg/analyzer/failed_cs_checker.h"
#include "pkg/analyzer/scsi_failures_checker.h"
#include "pkg/analyzer/slow_cs_checker.h"
#include "pkg/analyzer/slow_disk_checker.h"
#include "pkg/analyzer/smart_disk_checker.h"
#include "pkg/platform/io/writer.h"

namespace diskmon::analyzer {
namespace {

using monitor::Metrics;
using monitor::MetricSingleValue;
using monitor::MetricString;

// Every test judges by the default rules, with an empty alert memory and a
// fake clock.
class CheckersTest : public ::testing::Test {
 protected:
  // The order of the members matters, as they are initialized from top to bottom: env refers to
  // *rules and memory, ctx takes clock, and log takes out. googletest builds a new fixture for
  // each test, so no test sees alerts remembered by another.
  std::shared_ptr<const Rules> rules = DefaultRules();
  AlertMemory memory;
  const CheckEnv env{*rules, memory};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = WithClock(Context::Background(), clock);
  std::shared_ptr<io::StringWriter> out = std::make_shared<io::StringWriter>();
  // Trace level, because CheckSMART looks for a trace line in out.
  log::Logger log{log::Options{.level = log::Level::kTrace, .output = out}};
};

// Gives bare device metrics without a CS around them, for the functions that judge one device's
// metrics directly.
Metrics deviceMetrics(const std::map<std::string, double>& values) {
  Metrics m;
  for (const auto& [k, v] : values) m.Set(k, MetricSingleValue{"test", v});
  return m;
}

// A CS with the given devices and, per device, the given device metrics.
monitor::CS makeCS(int64_t id, std::vector<std::string> devices,
                   const std::map<std::string, std::map<std::string, double>>& perDevice = {}) {
  // The two arguments are independent on purpose. A device may be listed without metrics, which
  // the checkers must report as not judged, or have metrics without being listed, as sdb to sdd in
  // CheckSlowDisks. A device given an empty map gets no metrics at all, since only the inner loop
  // adds them.
  monitor::CS cs = monitor::newCS(id);
  cs.NodeName = "node-1";
  cs.Devices = std::move(devices);
  for (const auto& [dev, values] : perDevice) {
    // AddDeviceMetric gives an error that is true when set, so EXPECT_FALSE means the metric was
    // accepted.
    for (const auto& [k, v] : values) EXPECT_FALSE(cs.AddDeviceMetric(k, "test", dev, v));
  }
  return cs;
}

// Keeps the order in which the checker gave the alerts, so the tests that compare this list also
// pin the order of the devices.
std::vector<std::string> alertTexts(const CheckResult& r) {
  std::vector<std::string> out;
  for (const DeviceAlert& a : r.Alerts) out.push_back(a.String());
  return out;
}

// Drops the order, and a device judged twice would show only its last health. Where the number of
// judgements counts, the tests look at r.Healths.size() itself.
std::map<std::string, double> healths(const CheckResult& r) {
  std::map<std::string, double> out;
  for (const DeviceHealth& h : r.Healths) out[h.Device] = h.Health;
  return out;
}

// Pins the straight line behind the latency healths: 1 at ok, 0 at fatal, and going on beyond both
// ends without clamping.
TEST_F(CheckersTest, LatencyLine) {
  struct Case {
    const char* name;
    std::function<double(const Rules&)> health;
    double want;
    double tolerance;  // 0: exact
  };
  // The health is (fatal - latency) / (fatal - ok). For a CS with ok 0.03 and fatal 0.3, a latency
  // of 0.165 gives 0.135 / 0.27 = 0.5, and 0.4 gives -0.1 / 0.27 = -0.37. For an HDD with 0.02 and
  // 0.1, no latency gives 0.1 / 0.08 = 1.25. An SSD has ok 0.002, so 0.02 gives 0.08 / 0.098 =
  // 0.816. The reversed pair still works because both differences change sign: -0.2 / -0.4 = 0.5.
  const Case cases[] = {
      {"CS at ok", [](const Rules& r) { return csLatency2Health(r, 0.03); }, 1, 1e-15},
      {"CS at fatal is exactly 0", [](const Rules& r) { return csLatency2Health(r, 0.3); }, 0, 0},
      {"CS at 0.165", [](const Rules& r) { return csLatency2Health(r, 0.165); }, 0.5, 1e-12},
      {"CS at 0.4", [](const Rules& r) { return csLatency2Health(r, 0.4); }, -0.37037037037037046,
       0},
      {"HDD at 0.06", [](const Rules& r) { return diskLatency2Health(r, kDiskHDD, 0.06); }, 0.5, 0},
      {"HDD without latency", [](const Rules& r) { return diskLatency2Health(r, kDiskHDD, 0); },
       1.25, 0},
      {"HDD at 0.05", [](const Rules& r) { return diskLatency2Health(r, kDiskHDD, 0.05); }, 0.625,
       0},
      {"SSD at 0.02", [](const Rules& r) { return diskLatency2Health(r, kDiskSSD, 0.02); },
       0.8163265306122449, 0},
      {"SSD at 0.05", [](const Rules& r) { return diskLatency2Health(r, kDiskSSD, 0.05); },
       0.5102040816326531, 0},
      {"reversed line", [](const Rules&) { return latencyLine(0.3, {.Ok = 0.5, .Fatal = 0.1}); },
       0.5, 1e-12},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A tolerance of 0 asks for the very same double. The fatal point needs this: a health a hair
    // below 0 would already count as worse than fatal, and CheckSlowCS expects no alert there.
    if (tc.tolerance == 0) {
      EXPECT_EQ(tc.health(*rules), tc.want);
    } else {
      EXPECT_NEAR(tc.health(*rules), tc.want, tc.tolerance);
    }
  }
}

// A device counts as an SSD as soon as it reports one of the two wear metrics, and as an HDD
// otherwise, even with no metrics. The type then picks the latency pair that diskLatency2Health
// uses.
TEST_F(CheckersTest, DiskType) {
  struct Case {
    std::map<std::string, double> metrics;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, kDiskHDD},
      {{{"disk_read_time", 0.01}}, kDiskHDD},
      {{{"smart_media_wearout_indicator", 97}}, kDiskSSD},
      {{{"smart_nvme_intel_wear_leveling", 0}}, kDiskSSD},  // presence counts, not the value
  };
  for (const Case& tc : cases) EXPECT_EQ(diskType(deviceMetrics(tc.metrics)), tc.want);
}

TEST_F(CheckersTest, SCSIFailures) {
  struct Case {
    double failures;
    double want;
  };
  // Each failure costs 4 points of 100, up to the limit of 70. So 17 failures cost 68 and leave
  // 0.32, while 18 would cost 72, are cut to 70 and leave 0.3, the same as 1000. The long decimals
  // are the exact doubles that the subtraction gives, since healths are compared without
  // tolerance.
  const Case cases[] = {{0, 1},
                        {1, 0.96},
                        {17, 0.31999999999999995},
                        {18, 0.30000000000000004},
                        {1000, 0.30000000000000004}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.failures);
    CheckResult r = checkSCSIFailures(
        ctx, log, env, makeCS(1, {"sda"}, {{"sda", {{"scsi_failures", tc.failures}}}}));
    EXPECT_EQ(healths(r), (std::map<std::string, double>{{"sda", tc.want}}));
    EXPECT_TRUE(r.Alerts.empty());
  }

  // One device without the count: nothing at all, not even for the other.
  CheckResult r = checkSCSIFailures(
      ctx, log, env,
      makeCS(1, {"sda", "sdb"},
             {{"sda", {{"scsi_failures", 1}}}, {"sdb", {{"disk_read_time", 0}}}}));
  EXPECT_TRUE(r.Healths.empty());
  // No device metrics: no healths.
  EXPECT_TRUE(checkSCSIFailures(ctx, log, env, makeCS(1, {"sda"})).Healths.empty());
}

TEST_F(CheckersTest, CalculateDiskHealth) {
  struct Case {
    const char* name;
    std::map<std::string, double> metrics;
    double want;
  };
  // Each row costs weight times value in points, up to its limit, and leaves a factor of 1 -
  // points / 100. The factors are multiplied, and every costing row after the first multiplies by
  // a further 0.8. In the worked example 10 reallocated sectors cost 20 points and 5 pending ones
  // cost 5, so 0.8 x 0.95 x 0.8 = 0.608. Rows at zero and a wear-out of 100 cost nothing and do
  // not count towards the extra 0.8. Wear-out costs what it lacks to 100.
  const Case cases[] = {
      {"nothing reported", {}, 1},
      {"all zero, wear-out 100",
       {{"smart_reallocated_sector_ct", 0},
        {"smart_command_timeout", 0},
        {"smart_media_wearout_indicator", 100}},
       1},
      {"command timeouts hit their limit", {{"smart_command_timeout", 30}}, 0.8},
      {"worked example: 0.8 x 0.95 x 0.8",
       {{"smart_reallocated_sector_ct", 10},
        {"smart_current_pending_sector", 5},
        {"smart_media_wearout_indicator", 100}},
       0.6080000000000001},
      {"three rows: 0.9 x 0.9 x 0.9 x 0.8^2",
       {{"smart_reallocated_sector_ct", 5},
        {"smart_current_pending_sector", 10},
        {"smart_offline_uncorrectable", 10}},
       0.9 * 0.9 * 0.9 * std::pow(0.8, 2)},
      {"SCSI reallocated count wins",
       {{"smart_reallocated_sector_ct", 1}, {"smart_scsi_reallocated_sector_ct", 5}},
       0.9},
      {"uncorrectable counters add up",
       {{"smart_reported_uncorrect", 2}, {"smart_scsi_write_errors_uncorrected", 3}},
       0.95},
      {"wear-out 90 costs 10 points", {{"smart_media_wearout_indicator", 90}}, 0.9},
      {"NVMe wear-out wins",
       {{"smart_media_wearout_indicator", 100}, {"smart_nvme_intel_wear_leveling", 0}},
       0},
      {"a negative value lifts the health", {{"smart_command_timeout", -10}}, 1.1},
  };
  Notes notes;
  const CheckEnv noting{*rules, memory, &notes};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(calculateDiskHealth(*rules, deviceMetrics(tc.metrics)), tc.want);
    // Explaining, the checker reads the same values in its own walk.
    std::map<std::string, double> values = tc.metrics;
    // checkSMART gives no health to a device that does not report SMART as enabled, so the metric
    // is added to the copy; the health itself must stay the same as without it.
    values["smart_device_enabled"] = 1;
    notes.Clear();
    // The record is a temporary, so the device names viewed by notes end with this statement. Only
    // r, which owns its strings, is read afterwards.
    const CheckResult r = checkSMART(ctx, log, noting, makeCS(1, {"sda"}, {{"sda", values}}));
    ASSERT_EQ(r.Healths.size(), 1u);
    EXPECT_EQ(r.Healths[0].Health, tc.want);
  }
}

TEST_F(CheckersTest, CalculateDiskHealthReadsTheConfiguredRows) {
  // An entry with weight 3 and no limit: the row's penalty is min(0, ...).
  AnalyzersConfig c = defaultAnalyzersConfig();
  // The limit caps the cost, so with a limit of 0 the row costs min(0, 3 x 10) = 0 and the health
  // stays 1. The default rules charge 2 x 10 points for the same metric, which gives 0.8.
  c.SMART.Attributes[5] = {"", 3, 0};
  const Metrics m = deviceMetrics({{"smart_reallocated_sector_ct", 10}});
  EXPECT_EQ(calculateDiskHealth(*NewRules(c), m), 1);
  EXPECT_EQ(calculateDiskHealth(*rules, m), 0.8) << "the default rules are a value of their own";
}

// Each checker reads its thresholds from the rules it is given.
TEST_F(CheckersTest, CheckersJudgeByTheRulesTheyAreGiven) {
  AnalyzersConfig c = defaultAnalyzersConfig();
  c.SlowCS.Latency = {.Ok = 0.1, .Fatal = 0.5};
  c.SlowDisk.HDD.Latency = {.Ok = 0.1, .Fatal = 0.5};
  c.SCSIFailures = {.Weight = 10, .Limit = 50};
  c.SMART.Attributes[188] = {"", 2, 50};
  // tuned has to stay alive as long as tunedEnv, since CheckEnv holds only a reference to the
  // rules.
  const std::shared_ptr<const Rules> tuned = NewRules(c);
  const CheckEnv tunedEnv{*tuned, memory};
  // One record carries the inputs of all four checkers. Each must pick out its own and ignore the
  // rest.
  monitor::CS cs = makeCS(6, {"sda"},
                          {{"sda",
                            {{"disk_read_time", 0.3},
                             {"scsi_failures", 2},
                             {"smart_device_enabled", 1},
                             {"smart_command_timeout", 5}}}});
  cs.Metrics.Set("cs_op_time", MetricSingleValue{"op time", 0.3});
  struct Case {
    const char* name;
    CheckerFn::Fn check;
    double byDefault;
    double byTuned;
  };
  // Worked from the values above. Slow CS at 0.3 is the default fatal point, so 0, and halfway
  // between 0.1 and 0.5 when tuned. Slow Disk is (0.1 - 0.3) / 0.08 = -2.5 by default. Two SCSI
  // failures cost 2 x 4 = 8 points, or 2 x 10 = 20 when tuned. A command timeout count of 5 costs
  // 5 points, or 10 with weight 2.
  const Case cases[] = {
      {"Slow CS", checkSlowCS, 0, 0.5},
      {"Slow Disk", checkSlowDisks, -2.5, 0.5},
      {"SCSI failures", checkSCSIFailures, 0.92, 0.8},
      {"SMART", checkSMART, 0.95, 0.9},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::map<std::string, double> byDefault = healths(tc.check(ctx, log, env, cs));
    // Both runs share one alert memory, so the second may have its alerts held back. That does not
    // disturb the comparison, which reads healths only.
    const std::map<std::string, double> byTuned = healths(tc.check(ctx, log, tunedEnv, cs));
    ASSERT_EQ(byDefault.size(), 1u);
    ASSERT_EQ(byTuned.size(), 1u);
    EXPECT_NEAR(byDefault.at("sda"), tc.byDefault, 1e-12);
    EXPECT_NEAR(byTuned.at("sda"), tc.byTuned, 1e-12);
  }
}

TEST_F(CheckersTest, CheckSMART) {
  // Four states of SMART: sda is enabled and passes, sdb is switched off, sdc does not say whether
  // it is enabled, and sdd is enabled but fails the device's own check. Only sda and sdd get a
  // health.
  monitor::CS cs = makeCS(
      7, {"sda", "sdb", "sdc", "sdd"},
      {{"sda",
        {{"smart_device_enabled", 1}, {"smart_device_healthy", 1}, {"smart_command_timeout", 30}}},
       {"sdb", {{"smart_device_enabled", 0}, {"smart_command_timeout", 30}}},
       {"sdc", {{"smart_command_timeout", 30}}},
       {"sdd", {{"smart_device_enabled", 1}, {"smart_device_healthy", 0}}}});
  CheckResult r = checkSMART(ctx, log, env, cs);
  // The failed self-check of sdd does not lower its health, which stays 1 as no attribute costs
  // anything; it shows only in the trace line below.
  EXPECT_EQ(healths(r), (std::map<std::string, double>{{"sda", 0.8}, {"sdd", 1}}));
  EXPECT_TRUE(r.Alerts.empty());
  const std::string logged = out->Contents();
  EXPECT_NE(logged.find("level=trace msg=\"CS ID7: disk sdd didn't pass SMART health check\""),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("disk sda"), std::string::npos) << logged;
}

TEST_F(CheckersTest, CheckFailedCS) {
  // Builds a CS with the given status. The status has to match "failed" exactly, as the case with
  // a capital F shows, and alerts go out per device, so a failed CS without devices raises none.
  auto failed = [](std::vector<std::string> devices, std::string_view status) {
    monitor::CS cs = makeCS(3, std::move(devices));
    cs.Metrics.Set("cs_status", MetricString{"status", status});
    return cs;
  };
  EXPECT_TRUE(checkFailedCS(ctx, log, env, makeCS(3, {"sda"})).Alerts.empty()) << "no status";
  EXPECT_TRUE(checkFailedCS(ctx, log, env, failed({"sda"}, "active")).Alerts.empty());
  EXPECT_TRUE(checkFailedCS(ctx, log, env, failed({"sda"}, "Failed")).Alerts.empty());
  EXPECT_TRUE(checkFailedCS(ctx, log, env, failed({}, "failed")).Alerts.empty());

  CheckResult r = checkFailedCS(ctx, log, env, failed({"sda", "sdb"}, "failed"));
  EXPECT_EQ(alertTexts(r), (std::vector<std::string>{"sda Failed CS", "sdb Failed CS"}));
  EXPECT_TRUE(r.Healths.empty());
  // The alert is stamped with the clock carried by the context, which is why the fake clock can be
  // compared exactly.
  EXPECT_EQ(r.Alerts[0].Time, clock->Now());

  // The next scrape: held back; a week and a second later: let out again.
  clock->Advance(std::chrono::hours(24));
  EXPECT_TRUE(checkFailedCS(ctx, log, env, failed({"sda", "sdb"}, "failed")).Alerts.empty());
  // The time counts from the alert that was let out, not from the one held back a day later. The
  // two steps add up to 7 days and 1 second since the first alert, but only 6 days and 1 second
  // since the held-back one.
  clock->Advance(std::chrono::hours(6 * 24) + std::chrono::seconds(1));
  EXPECT_EQ(alertTexts(checkFailedCS(ctx, log, env, failed({"sda", "sdb"}, "failed"))),
            (std::vector<std::string>{"sda Failed CS", "sdb Failed CS"}));
}

TEST_F(CheckersTest, CheckSlowCS) {
  auto withOpTime = [](double t) {
    monitor::CS cs = makeCS(4, {"sda", "sdb"});
    cs.Metrics.Set("cs_op_time", MetricSingleValue{"op time", t});
    return cs;
  };
  CheckResult none = checkSlowCS(ctx, log, env, makeCS(4, {"sda"}));
  EXPECT_TRUE(none.Healths.empty());
  EXPECT_TRUE(none.Alerts.empty());

  // The operation time belongs to the whole CS, so all its devices get the same health. Exactly at
  // fatal the health is 0 and no alert is raised; the condition starts only beyond it.
  CheckResult atFatal = checkSlowCS(ctx, log, env, withOpTime(0.3));
  EXPECT_EQ(healths(atFatal), (std::map<std::string, double>{{"sda", 0}, {"sdb", 0}}));
  EXPECT_TRUE(atFatal.Alerts.empty());

  CheckResult fast = checkSlowCS(ctx, log, env, withOpTime(0.03));
  EXPECT_EQ(fast.Healths.size(), 2u);
  EXPECT_TRUE(fast.Alerts.empty());

  // Just past fatal the health is (0.3 - 0.30001) / 0.27, a little below 0, which is enough for
  // the alert.
  CheckResult slow = checkSlowCS(ctx, log, env, withOpTime(0.30001));
  ASSERT_EQ(slow.Healths.size(), 2u);
  EXPECT_LT(slow.Healths[0].Health, 0);
  EXPECT_EQ(slow.Healths[0].Health, slow.Healths[1].Health);
  EXPECT_EQ(alertTexts(slow), (std::vector<std::string>{"sda Slow CS", "sdb Slow CS"}));
  EXPECT_TRUE(checkSlowCS(ctx, log, env, withOpTime(0.5)).Alerts.empty()) << "held back";
}

TEST_F(CheckersTest, CheckSlowDisks) {
  // The slower of read and write decides, so sdb is judged at 0.05: (0.1 - 0.05) / 0.08 = 0.625.
  // For sdc the same 0.05 is held against the SSD pair and gives 0.05 / 0.098 = 0.51. A device
  // with metrics but no latency is judged as if at 0, hence 1.25 for sda. At 0.2, sdd comes to
  // -1.25 and is the only one to raise an alert.
  monitor::CS cs =
      makeCS(5, {"sda"},
             {{"sda", {{"scsi_failures", 0}}},                                 // no latency
              {"sdb", {{"disk_read_time", 0.05}, {"disk_write_time", 0.01}}},  // HDD
              {"sdc", {{"disk_write_time", 0.05}, {"smart_media_wearout_indicator", 97}}},  // SSD
              {"sdd", {{"disk_read_time", 0.2}}}});
  CheckResult r = checkSlowDisks(ctx, log, env, cs);
  std::map<std::string, double> got = healths(r);
  ASSERT_EQ(got.size(), 4u) << "devices outside the Devices list are judged too";
  EXPECT_EQ(got["sda"], 1.25);
  EXPECT_EQ(got["sdb"], 0.625);
  EXPECT_NEAR(got["sdc"], 0.51, 0.001);
  EXPECT_LT(got["sdd"], 0);
  EXPECT_EQ(alertTexts(r), (std::vector<std::string>{"sdd Slow Disk"}));

  // The same condition on the next record: let out once; "Slow CS" for the
  // same device is remembered apart.
  EXPECT_TRUE(checkSlowDisks(ctx, log, env, cs).Alerts.empty());
  EXPECT_TRUE(memory.RegisterAlert(ctx, 5, "sdd", kAlertSlowCS).has_value());
}

// The notes of one Check in a form a table can hold: one line per device,
// "<device> <health or -> in: <metric>=<value> (<thresholds>) ... missing:
// <metric> ...", sorted by device.
std::vector<std::string> render(const Notes& notes) {
  // Numbers are printed with plain {}, which gives the shortest text that reads back as the same
  // double, so comparing the lines compares the values exactly. Only the lines are sorted; inputs
  // and missing names stay in the order the checker noted them, and the tables pin that order too.
  std::vector<std::string> out;
  for (const DeviceNote& n : notes.Devices()) {
    std::string line =
        std::string(n.Device) + " " + (n.Health ? fmt::format("{}", *n.Health) : "-");
    if (n.InputCount > 0) line += " in:";
    for (const explain::Input& in : notes.Inputs(n)) {
      line += fmt::format(" {}={}", in.Metric().Text(), in.Value());
      switch (in.Thresholds()) {
        case explain::Input::Kind::kPair:
          line += fmt::format(" (ok {}, fatal {})", in.Ok(), in.Fatal());
          break;
        case explain::Input::Kind::kLimit:
          line += fmt::format(" (limit {})", in.Limit());
          break;
        case explain::Input::Kind::kPlain:
          break;
      }
    }
    if (n.MissingCount > 0) line += " missing:";
    for (explain::Name m : notes.Missing(n)) line += fmt::format(" {}", m.Text());
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every checker explains each device it judged, and each device it looked
// for and could not judge, in the same pass: the health of a note is the
// health the checker gave.
TEST_F(CheckersTest, ExplainsEachJudgement) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto withOpTime = [](monitor::CS cs, double t) {
    cs.Metrics.Set("cs_op_time", MetricSingleValue{"op time", t});
    return cs;
  };
  struct Case {
    const char* name;
    CheckerFn::Fn check;
    monitor::CS cs;
    std::vector<std::string> want;
  };
  // The pair shown for a SMART attribute is derived from its weight and limit: fatal is the value
  // at which the cost reaches the limit, so reallocated sectors with weight 2 and limit 70 show 70
  // / 2 = 35. A metric replaced by its alternative is not listed as missing, as with the SCSI
  // reallocated count. In the SCSI case with one count absent, sda keeps its input in the note but
  // has no health, because the checker then judges no device.
  const Case cases[] = {
      // A disk with no metrics at all: every checker that judges disks says
      // what it looked for.
      {"no metrics: SCSI", checkSCSIFailures, makeCS(1, {"sda"}), {"sda - missing: scsi_failures"}},
      {"no metrics: Slow CS", checkSlowCS, makeCS(1, {"sda"}), {"sda - missing: cs_op_time"}},
      {"no metrics: Slow Disk",
       checkSlowDisks,
       makeCS(1, {"sda"}),
       {"sda - missing: disk_read_time disk_write_time"}},
      {"no metrics: SMART",
       checkSMART,
       makeCS(1, {"sda"}),
       {"sda - missing: smart_device_enabled"}},
      {"no metrics: Failed CS explains no health", checkFailedCS, makeCS(1, {"sda"}), {}},

      {"HDD: the latency found and the one missing",
       checkSlowDisks,
       makeCS(1, {"sda", "sdz"}, {{"sda", {{"disk_read_time", 0.06}}}}),
       {"sda 0.5 in: disk_read_time=0.06 (ok 0.02, fatal 0.1) missing: disk_write_time",
        "sdz - missing: disk_read_time disk_write_time"}},
      {"SSD against the SSD pair",
       checkSlowDisks,
       makeCS(1, {"sdb"},
              {{"sdb",
                {{"disk_read_time", 0.001},
                 {"disk_write_time", 0.02},
                 {"smart_media_wearout_indicator", 97}}}}),
       {"sdb 0.8163265306122449 in: disk_read_time=0.001 (ok 0.002, fatal 0.1) "
        "disk_write_time=0.02 (ok 0.002, fatal 0.1)"}},
      {"NaN latency",
       checkSlowDisks,
       makeCS(1, {"sda"}, {{"sda", {{"disk_read_time", nan}}}}),
       {"sda nan in: disk_read_time=nan (ok 0.02, fatal 0.1) missing: disk_write_time"}},
      {"no latency: judged at 0, on no input",
       checkSlowDisks,
       makeCS(1, {"sda"}, {{"sda", {{"scsi_failures", 0}}}}),
       {"sda 1.25 missing: disk_read_time disk_write_time"}},

      {"Slow CS: the health before clamping, below 0",
       checkSlowCS,
       withOpTime(makeCS(1, {"sda", "sdb"}), 0.4),
       {"sda -0.37037037037037046 in: cs_op_time=0.4 (ok 0.03, fatal 0.3)",
        "sdb -0.37037037037037046 in: cs_op_time=0.4 (ok 0.03, fatal 0.3)"}},

      {"SCSI failures against the limit",
       checkSCSIFailures,
       makeCS(1, {"sda", "sdb"},
              {{"sda", {{"scsi_failures", 3}}}, {"sdb", {{"scsi_failures", 0}}}}),
       {"sda 0.88 in: scsi_failures=3 (limit 70)", "sdb 1 in: scsi_failures=0 (limit 70)"}},
      {"SCSI failures: one device without the count, none judged",
       checkSCSIFailures,
       makeCS(1, {"sda", "sdb", "sdz"},
              {{"sda", {{"scsi_failures", 3}}}, {"sdb", {{"disk_read_time", 0}}}}),
       {"sda - in: scsi_failures=3 (limit 70)", "sdb - missing: scsi_failures",
        "sdz - missing: scsi_failures"}},

      {"SMART: one attribute's factor is the health",
       checkSMART,
       makeCS(1, {"sda"},
              {{"sda",
                {{"smart_device_enabled", 1},
                 {"smart_device_healthy", 1},
                 {"smart_command_timeout", 30}}}}),
       {"sda 0.8 in: smart_device_enabled=1 smart_device_healthy=1 smart_command_timeout=30 (ok "
        "0, fatal 20) missing: smart_reallocated_sector_ct smart_reported_uncorrect "
        "smart_current_pending_sector smart_offline_uncorrectable"}},
      {"SMART: three attributes, 0.8 twice on top of their product",
       checkSMART,
       makeCS(1, {"sda"},
              {{"sda",
                {{"smart_device_enabled", 1},
                 {"smart_scsi_reallocated_sector_ct", 5},
                 {"smart_reported_uncorrect", 0},
                 {"smart_scsi_read_errors_uncorrected", 10},
                 {"smart_command_timeout", 0},
                 {"smart_current_pending_sector", 0},
                 {"smart_offline_uncorrectable", 10},
                 {"smart_nvme_intel_wear_leveling", 100}}}}),
       {fmt::format("sda {} in: smart_device_enabled=1 smart_scsi_reallocated_sector_ct=5 (ok 0, "
                    "fatal 35) smart_reported_uncorrect=0 (ok 0, fatal 70) "
                    "smart_scsi_read_errors_uncorrected=10 (ok 0, fatal 70) "
                    "smart_command_timeout=0 (ok 0, fatal 20) smart_current_pending_sector=0 (ok "
                    "0, fatal 70) smart_offline_uncorrectable=10 (ok 0, fatal 70) "
                    "smart_nvme_intel_wear_leveling=100 (ok 100, fatal 0)",
                    0.9 * 0.9 * 0.9 * std::pow(0.8, 2))}},
      {"SMART off, not reported, and not on the list",
       checkSMART,
       makeCS(1, {"sda", "sdb", "sdz"},
              {{"sda", {{"smart_device_enabled", 0}, {"smart_command_timeout", 30}}},
               {"sdb", {{"disk_read_time", 0.01}}}}),
       {"sda - in: smart_device_enabled=0", "sdb - missing: smart_device_enabled",
        "sdz - missing: smart_device_enabled"}},
  };
  Notes notes;
  const CheckEnv noting{*rules, memory, &notes};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this the notes of the previous case would be rendered again with the new ones. The
    // names in the notes view tc.cs, which lives as long as the table.
    notes.Clear();
    const CheckResult r = tc.check(ctx, log, noting, tc.cs);
    EXPECT_EQ(render(notes), tc.want);
    // The notes agree with the healths given, one for one.
    std::map<std::string, double> noted;
    for (const DeviceNote& n : notes.Devices()) {
      if (n.Health) noted[std::string(n.Device)] = *n.Health;
    }
    const std::map<std::string, double> given = healths(r);
    ASSERT_EQ(noted.size(), given.size());
    for (const auto& [device, h] : given) {
      // Compares the bits rather than the values, because NaN is not equal to itself and the NaN
      // latency case would otherwise fail.
      EXPECT_EQ(std::bit_cast<uint64_t>(noted[device]), std::bit_cast<uint64_t>(h)) << device;
    }
    // Explaining changes no judgement.
    const std::map<std::string, double> plain = healths(tc.check(ctx, log, env, tc.cs));
    ASSERT_EQ(plain.size(), given.size());
    for (const auto& [device, h] : given) {
      EXPECT_EQ(std::bit_cast<uint64_t>(plain.at(device)), std::bit_cast<uint64_t>(h)) << device;
    }
  }
}

TEST_F(CheckersTest, TheFiveAreRegisteredOnceEach) {
  // The registry belongs to the process and has no removal here, so this must be the first
  // registration in the test program. Another test that registers one of the five names earlier
  // would make this line fail.
  ASSERT_FALSE(RegisterCheckers());
  std::vector<std::string> names;
  for (const namedChecker& c : RegisteredCheckers()) names.push_back(c.name);
  // The registry gives its entries in no fixed order. The sort goes by character code, so capitals
  // come first and "SMART Checker" stands before "Slow CS checker".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Failed CS checker", "SCSI failures checker", "SMART Checker",
                                      "Slow CS checker", "Slow Disk Checker"}));
  // The second call stops at its first name, which is why the error names the Failed CS checker.
  // The refused calls add nothing, so five entries remain.
  EXPECT_EQ(RegisterCheckers().Text(), R"(checker "Failed CS checker" is already registered)");
  EXPECT_EQ(RegisterChecker("SMART Checker", std::make_shared<CheckerFn>(checkSMART)).Text(),
            R"(checker "SMART Checker" is already registered)");
  EXPECT_EQ(RegisteredCheckers().size(), 5u);

  // A CheckerFn calls its function.
  monitor::CS cs = makeCS(1, {"sda"});
  // 0.03 is the default ok point, so the health should be 0.27 / 0.27 = 1 up to rounding.
  cs.Metrics.Set("cs_op_time", MetricSingleValue{"op time", 0.03});
  for (const namedChecker& c : RegisteredCheckers()) {
    if (c.name == "Slow CS checker") {
      CheckResult r = c.checker->Check(ctx, log, env, cs);
      ASSERT_EQ(r.Healths.size(), 1u);
      EXPECT_NEAR(r.Healths[0].Health, 1, 1e-15);
    }
  }
}

}  // namespace
}  // namespace diskmon::analyzer
