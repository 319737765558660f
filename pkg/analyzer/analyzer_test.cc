#include "pkg/analyzer/analyzer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "pkg/analyzer/config.h"
#include "pkg/analyzer/slow_cs_checker.h"
#include "pkg/analyzer/slow_disk_checker.h"
#include "pkg/analyzer/smart_disk_checker.h"
#include "pkg/events/matchers/matchers.h"
#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/metrics/gauge.h"

namespace diskmon::analyzer {
namespace {

using monitor::MetricSingleValue;

const uuid::UUID kNode = *uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");

// An analyzer configuration file for the whole test binary.
const std::string& configPath() {
  static const fstest::TempDir dir;
  static const std::string path = [] {
    std::string p = dir.File("analyzers.yml");
    std::ofstream(p) << "Slow CS: {latency: {ok: 0.03, fatal: 0.3}}\n";
    return p;
  }();
  return path;
}

// A watcher of CS records that reports each subscription, so a test can
// publish once the Analyzer listens.
class recordSource final : public watch::Watcher {
 public:
  Result<Chan<events::Event>> Watch(const Context& ctx,
                                    std::shared_ptr<events::Matcher> matcher) override {
    if (fail) return Fail(fail);
    auto stream = queue.Watch(ctx, std::move(matcher));
    subscribed.TrySend(Unit{});
    return stream;
  }

  watch::Queue queue;
  Chan<Unit> subscribed{1};
  Error fail;
};

std::shared_ptr<const monitor::CS> record(int64_t id, std::vector<std::string> devices) {
  auto cs = std::make_shared<monitor::CS>(monitor::newCS(id));
  cs->NodeName = "node-1";
  cs->NodeID = kNode;
  cs->Devices = std::move(devices);
  return cs;
}

// The gauge values of the health family, by "node/csid/device".
std::map<std::string, double> gauges(metrics::Gatherer& g) {
  std::map<std::string, double> out;
  auto families = g.Gather();
  EXPECT_TRUE(families.has_value());
  if (!families) return out;
  for (const prometheus::MetricFamily& f : *families) {
    if (f.name != kHealthMetric) continue;
    for (const prometheus::ClientMetric& m : f.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      EXPECT_EQ(labels.size(), 3u);
      out[labels["node"] + "/" + labels["csid"] + "/" + labels["device"]] = m.gauge.value;
    }
  }
  return out;
}

std::string key(int64_t csid, const char* device) {
  return kNode.String() + "/" + std::to_string(csid) + "/" + device;
}

class AnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = New(log, *registry, configPath(), source);
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    analyzer = std::move(*a);
    auto stream = analyzer->Watch(ctx, events::matchers::All());
    ASSERT_TRUE(stream.has_value());
    alerts = *stream;
  }

  // A checker giving fixed healths and raising the given alerts.
  Analyzer::checker fixed(std::vector<DeviceHealth> hs,
                          std::vector<std::pair<std::string, std::string>> raise = {}) {
    auto fn = [hs, raise](const Context& c, const log::Logger&, const CheckEnv& env,
                          const monitor::CS& cs) {
      CheckResult r{hs, {}, {}};
      for (const auto& [device, type] : raise) {
        if (auto a = env.alerts.RegisterAlert(c, cs.ID, device, type)) r.Alerts.push_back(*a);
      }
      return r;
    };
    return {std::make_shared<CheckerFn>(fn), log.WithField("checker", "test"),
            explain::Name("test")};
  }

  // The next alert published on from (the analyzer's subscription when not
  // given); fails the test when none comes.
  std::shared_ptr<const Alert> nextAlert(Chan<events::Event>* from = nullptr) {
    auto [deadline, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
    events::Event ev;
    if (Select(Recv(from ? *from : alerts, &ev), Recv(deadline.Done())) != 0) {
      ADD_FAILURE() << "no alert published";
      return nullptr;
    }
    cancel();
    const auto* a = ev.As<std::shared_ptr<const Alert>>();
    EXPECT_NE(a, nullptr) << ev.String();
    return a ? *a : nullptr;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = WithClock(Context::Background(), clock);
  std::shared_ptr<io::StringWriter> out = std::make_shared<io::StringWriter>();
  log::Logger log{log::Options{.level = log::Level::kTrace, .output = out}};
  std::shared_ptr<metrics::Registry> registry = std::make_shared<metrics::Registry>();
  std::shared_ptr<recordSource> source = std::make_shared<recordSource>();
  std::unique_ptr<Analyzer> analyzer;
  Chan<events::Event> alerts{0};
};

TEST_F(AnalyzerTest, NewRegistersTheFamilyAndReadsTheConfiguration) {
  analyzer->HandleForTest(ctx, {}, record(1, {"sda"}));
  auto families = registry->Gather();
  ASSERT_TRUE(families.has_value());
  // The alert counter shows its kinds from the start; diskmon_cs_alert has
  // no series while no condition holds.
  ASSERT_EQ(families->size(), 2u);
  EXPECT_EQ((*families)[0].name, "diskmon_alerts_total");
  EXPECT_EQ((*families)[0].metric.size(), 3u);
  EXPECT_EQ((*families)[1].name, "diskmon_cs_disk_health");
  EXPECT_EQ((*families)[1].help,
            "Confidence of whether or not we sure the disk is healthy (0.0 - 1.0).");
  EXPECT_EQ(analyzer->GetRules()->analyzersConfig, defaultAnalyzersConfig());

  // The name is taken now.
  auto again = New(log, *registry, configPath(), source);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text().rfind("metrics.Registerer.Register: ", 0), 0u)
      << again.error().Text();

  auto missing = New(log, *std::make_shared<metrics::Registry>(), "/nonexistent.yml", source);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "failed to read /nonexistent.yml: open /nonexistent.yml: No such file or directory");
}

TEST_F(AnalyzerTest, NewWarnsAboutEveryIgnoredKey) {
  const std::string path = configPath() + ".typo";
  std::ofstream(path) << "Slow Dsik: {HDD: {latency: {ok: 1}}}\nSlow CS: {latency: {okay: 2}}\n";
  auto a = New(log, *std::make_shared<metrics::Registry>(), path, source);
  unlink(path.c_str());
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  const std::string logged = out->Contents();
  EXPECT_NE(logged.find("level=warning msg=\"Unknown key in analyzers configuration is ignored\" "
                        "file=" +
                        path + " key=\"Slow Dsik\" line=1 path=document"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("key=okay line=2 path=\"Slow CS > latency\""), std::string::npos) << logged;
}

TEST_F(AnalyzerTest, DevicesNoCheckerJudgedStayAtOne) {
  analyzer->HandleForTest(ctx, {fixed({})}, record(1, {"sda", "sdb"}));
  EXPECT_EQ(gauges(*registry),
            (std::map<std::string, double>{{key(1, "sda"), 1}, {key(1, "sdb"), 1}}));
  // Nothing was published: the next alert is the one raised now.
  analyzer->HandleForTest(ctx, {fixed({}, {{"sda", "Slow Disk"}})}, record(2, {"sda"}));
  auto a = nextAlert();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->CS->ID, 2);
}

TEST_F(AnalyzerTest, ClampsMultipliesAndLogs) {
  analyzer->HandleForTest(
      ctx,
      {fixed({{"sda", 0.5}, {"sdb", -0.37}, {"sdc", 1.25}}), fixed({{"sda", 0.8}, {"sdc", 0.5}})},
      record(7, {"sda", "sdb", "sdc"}));
  EXPECT_EQ(gauges(*registry),
            (std::map<std::string, double>{
                {key(7, "sda"), 0.4}, {key(7, "sdb"), 0}, {key(7, "sdc"), 0.5}}));
  const std::string logged = out->Contents();
  for (
      const char* want : {
          R"(level=debug msg="got negative health (-0.37), rounding up to 0" checker=test csid=7 device=sdb)",
          R"(level=trace msg="health 0" checker=test csid=7 device=sdb)",
          R"(level=debug msg="got health more than 1 (1.25), rounding down to 1" checker=test csid=7 device=sdc)",
          R"(level=trace msg="health 1" checker=test csid=7 device=sdc)",
          R"(level=trace msg="health 0.8" checker=test csid=7 device=sda)",
      }) {
    EXPECT_NE(logged.find(want), std::string::npos) << want << "\n" << logged;
  }
}

TEST_F(AnalyzerTest, AlertsCarryTheDevicesCombinedHealth) {
  auto rec = record(9, {"sda", "sdb"});
  analyzer->HandleForTest(ctx,
                          {fixed({{"sda", -0.37}, {"sdb", -0.37}}, {{"sda", "Slow CS"}}),
                           fixed({{"sdb", 0.5}}, {{"sdb", "Failed CS"}, {"sdz", "Slow Disk"}})},
                          rec);
  auto slow = nextAlert();
  ASSERT_NE(slow, nullptr);
  EXPECT_EQ(slow->String(), "sda Slow CS");
  EXPECT_EQ(slow->Health, 0);
  EXPECT_EQ(slow->CS, rec) << "the record is shared, not copied";
  EXPECT_EQ(slow->Time, clock->Now());
  auto failed = nextAlert();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->String(), "sdb Failed CS");
  EXPECT_EQ(failed->Health, 0);
  // A device neither listed nor judged has no health: 0.
  auto unknown = nextAlert();
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->String(), "sdz Slow Disk");
  EXPECT_EQ(unknown->Health, 0);
  EXPECT_NE(out->Contents().find(
                R"(level=warning msg="Slow CS alert" checker=test csid=9 device=sda node=node-1)"),
            std::string::npos)
      << out->Contents();
}

TEST_F(AnalyzerTest, FailedCSAlertForAnUnjudgedDeviceCarriesOne) {
  auto rec = record(4, {"sda"});
  analyzer->HandleForTest(ctx, {fixed({}, {{"sda", "Failed CS"}})}, rec);
  auto a = nextAlert();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Health, 1);
}

// A device outside the Devices list (a disk that left the CS but whose
// health series is still read back) starts at 1 like the listed ones.
TEST_F(AnalyzerTest, DeviceOutsideTheListStartsAtOne) {
  analyzer->HandleForTest(ctx, {fixed({{"sdz", 0.5}})}, record(3, {"sda"}));
  EXPECT_EQ(gauges(*registry),
            (std::map<std::string, double>{{key(3, "sda"), 1}, {key(3, "sdz"), 0.5}}));
}

TEST_F(AnalyzerTest, RemovedDeviceKeepsItsLastValue) {
  analyzer->HandleForTest(ctx, {fixed({{"sdb", 0.25}})}, record(3, {"sda", "sdb"}));
  analyzer->HandleForTest(ctx, {fixed({{"sda", 0.5}})}, record(3, {"sda"}));
  EXPECT_EQ(gauges(*registry),
            (std::map<std::string, double>{{key(3, "sda"), 0.5}, {key(3, "sdb"), 0.25}}));
}

// Each record's healths reach the gauges, also a health set before, and
// after the CS moved to another node and back.
TEST_F(AnalyzerTest, GaugesFollowEveryRecord) {
  const uuid::UUID other = *uuid::Parse("0e6c7a1c-1f5a-4c39-9d2b-6f3f8b2a9e11");
  const std::string otherKey = other.String() + "/3/sda";
  struct Step {
    std::string what;
    double health;
    bool moved;
    std::map<std::string, double> want;
  };
  const Step steps[] = {
      {"first", 0.5, false, {{key(3, "sda"), 0.5}}},
      {"the same again", 0.5, false, {{key(3, "sda"), 0.5}}},
      {"another", 0.25, false, {{key(3, "sda"), 0.25}}},
      {"on another node", 0.75, true, {{key(3, "sda"), 0.25}, {otherKey, 0.75}}},
      {"the same on the other node", 0.75, true, {{key(3, "sda"), 0.25}, {otherKey, 0.75}}},
      {"back, with the health the first node's series had",
       0.25,
       false,
       {{key(3, "sda"), 0.25}, {otherKey, 0.75}}},
      {"then another", 1, false, {{key(3, "sda"), 1}, {otherKey, 0.75}}},
  };
  for (const Step& s : steps) {
    auto cs = std::make_shared<monitor::CS>(*record(3, {"sda"}));
    if (s.moved) cs->NodeID = other;
    analyzer->HandleForTest(ctx, {fixed({{"sda", s.health}})}, cs);
    EXPECT_EQ(gauges(*registry), s.want) << s.what;
  }
}

TEST_F(AnalyzerTest, SameConditionOnTwoRecordsIsPublishedOnce) {
  const Analyzer::checker slow = fixed({{"sda", -1}}, {{"sda", "Slow Disk"}});
  analyzer->HandleForTest(ctx, {slow}, record(5, {"sda"}));
  analyzer->HandleForTest(ctx, {slow}, record(5, {"sda"}));
  analyzer->HandleForTest(ctx, {fixed({}, {{"sda", "Slow CS"}})}, record(5, {"sda"}));
  auto first = nextAlert();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->String(), "sda Slow Disk");
  auto second = nextAlert();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->String(), "sda Slow CS");
}

// Each Analyzer keeps its own alert memory; what is restored into it holds
// alerts back as what it let out itself does.
TEST_F(AnalyzerTest, TheAlertMemoryIsTheAnalyzers) {
  metrics::Registry otherRegistry;  // owns the other's gauges
  auto other = New(log, otherRegistry, configPath(), source);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  auto otherAlerts = (*other)->Watch(ctx, events::matchers::All());
  ASSERT_TRUE(otherAlerts.has_value());

  const Analyzer::checker slow = fixed({{"sda", -1}}, {{"sda", "Slow Disk"}});
  analyzer->HandleForTest(ctx, {slow}, record(5, {"sda"}));
  (*other)->HandleForTest(ctx, {slow}, record(5, {"sda"}));
  auto first = nextAlert();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->String(), "sda Slow Disk");
  auto second = nextAlert(&*otherAlerts);
  ASSERT_NE(second, nullptr) << "the other memory let the same alert out";
  EXPECT_EQ(second->String(), "sda Slow Disk");
  ASSERT_EQ(analyzer->AlertRegistry().Entries().size(), 1u);
  EXPECT_EQ(analyzer->AlertRegistry().Entries()[0].CSID, 5);

  // The restored memory replaces what was let out before: CS 5's alert is
  // let out again, CS 6's is held back.
  analyzer->AlertRegistry().Restore(
      {RememberedAlert{6, DeviceAlert{"sda", "Slow Disk", clock->Now()}}}, clock->Now());
  analyzer->HandleForTest(ctx, {slow}, record(6, {"sda"}));
  analyzer->HandleForTest(ctx, {slow}, record(5, {"sda"}));
  analyzer->HandleForTest(ctx, {fixed({}, {{"sda", "Slow CS"}})}, record(6, {"sda"}));
  for (const auto& [csid, want] : {std::pair<int64_t, const char*>{5, "sda Slow Disk"},
                                   std::pair<int64_t, const char*>{6, "sda Slow CS"}}) {
    auto next = nextAlert();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->String(), want);
    EXPECT_EQ(next->CS->ID, csid);
  }
}

// The five checkers, registered as the program registers them at start,
// once for the test binary.
Error registerCheckersOnce() {
  static const Error err = RegisterCheckers();
  return err;
}

// Hands each Write's data to a channel.
class writeChannel final : public io::Writer {
 public:
  Error Write(std::string_view data) override {
    if (!writes.TrySend(std::string(data))) return Error::New("test channel full");
    return {};
  }
  Chan<std::string> writes{64};
};

TEST_F(AnalyzerTest, RunJudgesPublishedRecordsUntilCancelled) {
  ASSERT_FALSE(registerCheckersOnce());
  auto [run, cancel] = WithCancel(ctx);
  Error result;
  std::jthread t([&, run = run] { result = analyzer->Run(run); });
  ASSERT_TRUE(source->subscribed.Recv().has_value());

  // A slow CS: every device's health is clamped to 0 and one "Slow CS"
  // alert per device is published.
  auto cs = std::make_shared<monitor::CS>(*record(11, {"sda"}));
  cs->Metrics.Set("cs_op_time", MetricSingleValue{"The mean time per IO request", 0.4});
  ASSERT_FALSE(
      source->queue.Publish(ctx, events::Event::Make(std::shared_ptr<const monitor::CS>(cs))));
  auto a = nextAlert();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->String(), "sda Slow CS");
  EXPECT_EQ(a->Health, 0);
  EXPECT_EQ(gauges(*registry)[key(11, "sda")], 0);

  cancel();
  t.join();
  EXPECT_EQ(result, ErrCanceled());
}

// What Run logs for the records it takes in one go reaches the log output in
// one Write, not one per line.
TEST_F(AnalyzerTest, RunWritesTheLogOfARecordInOneWrite) {
  ASSERT_FALSE(registerCheckersOnce());
  auto writer = std::make_shared<writeChannel>();
  log.SetOutput(writer);
  log.SetFormatter(std::make_shared<log::TextFormatter>(log::TerminalMode::kNever));
  auto [run, cancel] = WithCancel(ctx);
  Error result;
  std::jthread t([&, run = run] { result = analyzer->Run(run); });
  ASSERT_TRUE(source->subscribed.Recv().has_value());

  // A slow CS with three devices: per device a debug record of the negative
  // health, a trace record of the 0 used and a "Slow CS" alert.
  auto cs = std::make_shared<monitor::CS>(*record(12, {"sda", "sdb", "sdc"}));
  cs->Metrics.Set("cs_op_time", MetricSingleValue{"The mean time per IO request", 0.4});
  ASSERT_FALSE(
      source->queue.Publish(ctx, events::Event::Make(std::shared_ptr<const monitor::CS>(cs))));
  std::string data;
  auto [deadline, stop] = WithTimeout(ctx, std::chrono::seconds(10));
  ASSERT_EQ(Select(Recv(writer->writes, &data), Recv(deadline.Done())), 0) << "nothing written";
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 9) << data;
  for (const char* device : {"sda", "sdb", "sdc"}) {
    for (const std::string& want : {
             fmt::format(
                 "level=debug msg=\"got negative health (-0.37037037037037046), rounding up to 0\" "
                 "checker=\"Slow CS checker\" csid=12 device={}\n",
                 device),
             fmt::format("level=trace msg=\"health 0\" checker=\"Slow CS checker\" csid=12 "
                         "device={}\n",
                         device),
             fmt::format("level=warning msg=\"Slow CS alert\" checker=\"Slow CS checker\" "
                         "csid=12 device={} node=node-1\n",
                         device),
         }) {
      EXPECT_NE(data.find(want), std::string::npos) << want << data;
    }
  }
  cancel();
  t.join();
  EXPECT_EQ(result, ErrCanceled());
}

// A failed CS whose op time lowers the health of each device: every record
// with a new ID raises one "Failed CS" alert per device, which carries the
// health the "Slow CS" line of the rules in force gave.
std::shared_ptr<const monitor::CS> failedCS(int64_t id, double opTime) {
  auto cs = std::make_shared<monitor::CS>(*record(id, {"sda"}));
  cs->Metrics.Set("cs_op_time", MetricSingleValue{"The mean time per IO request", opTime});
  cs->Metrics.Set("cs_status", monitor::MetricString{"Status of the CS", "failed"});
  return cs;
}

// Rules whose "Slow CS" line runs from ok to fatal, the rest the defaults.
std::shared_ptr<const Rules> slowCSRules(double ok, double fatal) {
  AnalyzersConfig c = defaultAnalyzersConfig();
  c.SlowCS.Latency = {.Ok = ok, .Fatal = fatal};
  return NewRules(c);
}

TEST_F(AnalyzerTest, RunJudgesEachBatchByTheRulesInForceWhenItIsTaken) {
  ASSERT_FALSE(registerCheckersOnce());
  auto [run, cancel] = WithCancel(ctx);
  Error result;
  std::jthread t([&, run = run] { result = analyzer->Run(run); });
  ASSERT_TRUE(source->subscribed.Recv().has_value());

  struct Step {
    const char* what;
    std::shared_ptr<const Rules> rules;  // null: leave them
    double want;
  };
  const Step steps[] = {
      {"the rules New read", nullptr, 0.5},
      {"a wider line", slowCSRules(0.03, 0.6), (0.6 - 0.165) / 0.57},
      {"kept until replaced", nullptr, (0.6 - 0.165) / 0.57},
      {"a narrower line", slowCSRules(0.1, 0.2), 0.35},
  };
  int64_t id = 20;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.rules) {
      analyzer->SetRules(s.rules);
      EXPECT_EQ(analyzer->GetRules(), s.rules);
    }
    ASSERT_FALSE(source->queue.Publish(ctx, events::Event::Make(failedCS(++id, 0.165))));
    auto a = nextAlert();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->CS->ID, id);
    EXPECT_NEAR(a->Health, s.want, 1e-12);
  }
  cancel();
  t.join();
  EXPECT_EQ(result, ErrCanceled());
}

// SetRules from another thread while Run judges: every record is judged by
// one of the two values whole, and the last one set is in force after.
TEST_F(AnalyzerTest, SetRulesIsSafeWhileRunJudges) {
  ASSERT_FALSE(registerCheckersOnce());
  const std::shared_ptr<const Rules> narrow = slowCSRules(0.1, 0.2);
  const std::shared_ptr<const Rules> wide = slowCSRules(0.03, 0.6);
  const double byNarrow = 0.35, byWide = (0.6 - 0.165) / 0.57, byDefault = 0.5;
  auto [run, cancel] = WithCancel(ctx);
  Error result;
  std::jthread t([&, run = run] { result = analyzer->Run(run); });
  ASSERT_TRUE(source->subscribed.Recv().has_value());

  constexpr int kRecords = 40;
  std::jthread swapper([&] {
    for (int i = 0; i < 4 * kRecords; ++i) {
      analyzer->SetRules(i % 2 == 0 ? narrow : wide);
      EXPECT_NE(analyzer->GetRules(), nullptr);
    }
  });
  for (int64_t id = 100; id < 100 + kRecords; ++id) {
    ASSERT_FALSE(source->queue.Publish(ctx, events::Event::Make(failedCS(id, 0.165))));
    auto a = nextAlert();
    ASSERT_NE(a, nullptr);
    const double h = a->Health;
    EXPECT_TRUE(std::abs(h - byNarrow) < 1e-12 || std::abs(h - byWide) < 1e-12 ||
                std::abs(h - byDefault) < 1e-12)
        << h;
  }
  swapper.join();
  analyzer->SetRules(narrow);
  ASSERT_FALSE(source->queue.Publish(ctx, events::Event::Make(failedCS(999, 0.165))));
  auto last = nextAlert();
  ASSERT_NE(last, nullptr);
  EXPECT_NEAR(last->Health, byNarrow, 1e-12);
  cancel();
  t.join();
  EXPECT_EQ(result, ErrCanceled());
}

TEST_F(AnalyzerTest, RunFailsWhenItCannotSubscribe) {
  source->fail = Error::New("events: sink is closed");
  EXPECT_EQ(analyzer->Run(ctx).Text(), "watch.Queue.Watch: events: sink is closed");
}

// The series of diskmon_cs_alert as "alert/node/csid/device", and
// diskmon_alerts_total by alert.
struct alertSeries {
  std::set<std::string> conditions;
  std::map<std::string, double> totals;
};

alertSeries gatherAlerts(metrics::Gatherer& g) {
  alertSeries out;
  auto families = g.Gather();
  EXPECT_TRUE(families.has_value());
  if (!families) return out;
  for (const prometheus::MetricFamily& f : *families) {
    for (const prometheus::ClientMetric& m : f.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      if (f.name == kCSAlertMetric) {
        EXPECT_EQ(m.gauge.value, 1);
        EXPECT_EQ(labels.size(), 4u);
        out.conditions.insert(labels["alert"] + "/" + labels["node"] + "/" + labels["csid"] + "/" +
                              labels["device"]);
      } else if (f.name == kAlertsTotalMetric) {
        out.totals[labels["alert"]] = m.counter.value;
      }
    }
  }
  return out;
}

// The real checkers over records whose conditions come and go across
// scrapes: the series of diskmon_cs_alert are always the conditions of the
// last record, while diskmon_alerts_total counts an alert once in 7 days.
TEST_F(AnalyzerTest, AlertConditionSeriesFollowTheRecordsAndTheCounterTheMemory) {
  using namespace std::chrono_literals;
  ASSERT_FALSE(registerCheckersOnce());
  const std::vector<Analyzer::checker> checkers = analyzer->PrepareCheckersForTest();
  auto make = [](int64_t id, double opTime, double sdaRead, const char* status) {
    auto cs = std::make_shared<monitor::CS>(*record(id, {"sda", "sdb"}));
    cs->Metrics.Set("cs_op_time", MetricSingleValue{"The mean time per IO request", opTime});
    cs->Metrics.Set("cs_status", monitor::MetricString{"Status of the CS", status});
    EXPECT_FALSE(cs->AddDeviceMetric("disk_read_time", "Disk read time", "sda", sdaRead));
    EXPECT_FALSE(cs->AddDeviceMetric("disk_read_time", "Disk read time", "sdb", 0.001));
    return std::shared_ptr<const monitor::CS>(cs);
  };
  const std::string node = kNode.String();
  const std::string slowCS = "Slow CS/" + node + "/5/", slowDisk = "Slow Disk/" + node + "/5/sda",
                    failed = "Failed CS/" + node + "/6/";
  struct Step {
    std::string what;
    Duration advance;
    std::vector<std::shared_ptr<const monitor::CS>> records;
    std::set<std::string> conditions;
    std::map<std::string, double> totals;
  } steps[] = {
      {"slow CS with a slow disk, and a failed CS",
       0s,
       {make(5, 0.4, 1.0, "active"), make(6, 0.01, 0.001, "failed")},
       {slowCS, slowDisk, failed},
       {{"Slow CS", 2}, {"Slow Disk", 1}, {"Failed CS", 2}}},
      {"the same again: the same series, no new alert",
       1min,
       {make(5, 0.4, 1.0, "active"), make(6, 0.01, 0.001, "failed")},
       {slowCS, slowDisk, failed},
       {{"Slow CS", 2}, {"Slow Disk", 1}, {"Failed CS", 2}}},
      {"the disk recovers, CS 6 is not in this batch",
       1min,
       {make(5, 0.4, 0.001, "active")},
       {slowCS, failed},
       {{"Slow CS", 2}, {"Slow Disk", 1}, {"Failed CS", 2}}},
      {"everything recovers",
       1min,
       {make(5, 0.01, 0.001, "active"), make(6, 0.01, 0.001, "active")},
       {},
       {{"Slow CS", 2}, {"Slow Disk", 1}, {"Failed CS", 2}}},
      {"slow again within 7 days: the series is back, no alert",
       24h,
       {make(5, 0.01, 1.0, "active")},
       {slowDisk},
       {{"Slow CS", 2}, {"Slow Disk", 1}, {"Failed CS", 2}}},
      {"still slow 7 days after the first alert: alerted again",
       6 * 24h,
       {make(5, 0.01, 1.0, "active")},
       {slowDisk},
       {{"Slow CS", 2}, {"Slow Disk", 2}, {"Failed CS", 2}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clock->Advance(s.advance);
    analyzer->HandleForTest(ctx, checkers, s.records);
    alertSeries got = gatherAlerts(*registry);
    EXPECT_EQ(got.conditions, s.conditions);
    EXPECT_EQ(got.totals, s.totals);
  }
}

// The values of the family name, by "node/csid/device".
std::map<std::string, double> series(metrics::Gatherer& g, std::string_view name) {
  std::map<std::string, double> out;
  auto families = g.Gather();
  EXPECT_TRUE(families.has_value());
  if (!families) return out;
  for (const prometheus::MetricFamily& f : *families) {
    if (f.name != name) continue;
    for (const prometheus::ClientMetric& m : f.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      out[labels["node"] + "/" + labels["csid"] + "/" + labels["device"]] = m.gauge.value;
    }
  }
  return out;
}

// A check of a device's latest explanation, in short: "<checker> <health or
// -><, lost> missing: ...".
std::vector<std::string> explained(const Analyzer& a, int64_t csid, std::string_view device) {
  std::vector<std::string> out;
  for (const auto& cs : a.Explanations()->Latest()->CSes) {
    if (cs->CSID() != csid) continue;
    const explain::Device* d = cs->Find(device);
    if (d == nullptr) return {"not listed"};
    out.push_back(fmt::format("health {}", d->Health()));
    for (const explain::Check& c : cs->Checks(*d)) {
      std::string line = fmt::format("{} {}", c.Checker().Text(),
                                     c.Health() ? fmt::format("{}", *c.Health()) : "-");
      if (c.Lost()) line += ", lost";
      if (!cs->Missing(c).empty()) line += " missing:";
      for (explain::Name m : cs->Missing(c)) line += fmt::format(" {}", m.Text());
      out.push_back(std::move(line));
    }
  }
  return out;
}

// Lost checks: a checker that judged a disk on some input before and cannot
// now is counted for that disk until it judges it again; one that never
// judged it is not. The explanation says the same, and the health is what
// the other checkers make of the disk.
TEST_F(AnalyzerTest, CountsLostChecksAcrossScrapes) {
  auto reg = std::make_shared<metrics::Registry>();
  auto families = explain::NewInputFamilies(*reg);
  ASSERT_TRUE(families.has_value()) << families.error().Text();
  auto a = New(log, *reg, configPath(), source, *families);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto named = [this](CheckerFn::Fn fn, const char* name) {
    return Analyzer::checker{std::make_shared<CheckerFn>(fn), log.WithField("checker", name),
                             explain::Name(name)};
  };
  const std::vector<Analyzer::checker> checkers = {named(checkSlowDisks, "Slow Disk Checker"),
                                                   named(checkSMART, "SMART Checker")};
  const std::map<std::string, double> smart = {{"smart_device_enabled", 1},
                                               {"smart_command_timeout", 30}};
  // sda has latencies and SMART; sdb latencies only, never SMART.
  auto scrape = [&](int seconds, const std::map<std::string, double>& sda,
                    std::vector<std::string> devices = {"sda", "sdb"}) {
    auto cs = std::make_shared<monitor::CS>(monitor::newCS(3));
    cs->NodeID = kNode;
    cs->Devices = std::move(devices);
    cs->LastScrape.instant = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    for (const auto& [k, v] : sda) EXPECT_FALSE(cs->AddDeviceMetric(k, "test", "sda", v));
    EXPECT_FALSE(cs->AddDeviceMetric("disk_read_time", "test", "sdb", 0));
    (*a)->HandleForTest(ctx, checkers, std::shared_ptr<const monitor::CS>(cs));
  };
  auto lost = [&] { return series(*reg, explain::kChecksLostMetric); };
  std::map<std::string, double> both = smart;
  both["disk_read_time"] = 0.06;

  scrape(1000, both);
  EXPECT_EQ(lost(), (std::map<std::string, double>{{key(3, "sda"), 0}, {key(3, "sdb"), 0}}));
  EXPECT_EQ(series(*reg, explain::kHealthUpdatedMetric),
            (std::map<std::string, double>{{key(3, "sda"), 1000}, {key(3, "sdb"), 1000}}));
  EXPECT_EQ(series(*reg, kHealthMetric)[key(3, "sda")], 0.4);
  EXPECT_EQ(explained(**a, 3, "sdb"),
            (std::vector<std::string>{"health 1", "Slow Disk Checker 1.25 missing: disk_write_time",
                                      "SMART Checker - missing: smart_device_enabled"}));

  // sda's SMART series stop: one lost check, for sda only; its health is
  // the slow disk checker's.
  scrape(1060, {{"disk_read_time", 0.06}});
  EXPECT_EQ(lost(), (std::map<std::string, double>{{key(3, "sda"), 1}, {key(3, "sdb"), 0}}));
  EXPECT_EQ(series(*reg, kHealthMetric)[key(3, "sda")], 0.5);
  EXPECT_EQ(series(*reg, explain::kHealthUpdatedMetric)[key(3, "sda")], 1060);
  EXPECT_EQ(
      explained(**a, 3, "sda"),
      (std::vector<std::string>{"health 0.5", "Slow Disk Checker 0.5 missing: disk_write_time",
                                "SMART Checker -, lost missing: smart_device_enabled"}));

  // Then its latencies too: the slow disk checker still gives 1.25, on no
  // input, and counts as lost.
  scrape(1120, {{"scsi_failures", 0}});
  EXPECT_EQ(lost()[key(3, "sda")], 2);
  EXPECT_EQ(explained(**a, 3, "sda"),
            (std::vector<std::string>{
                "health 1", "Slow Disk Checker 1.25, lost missing: disk_read_time disk_write_time",
                "SMART Checker -, lost missing: smart_device_enabled"}));

  // Everything back: nothing lost.
  scrape(1180, both);
  EXPECT_EQ(lost(), (std::map<std::string, double>{{key(3, "sda"), 0}, {key(3, "sdb"), 0}}));
  EXPECT_EQ(series(*reg, kHealthMetric)[key(3, "sda")], 0.4);

  // sda leaves the Devices list, its device metrics stay (a kept health
  // series read back): it is still explained, but its lost checks and the
  // time it was last listed keep their values.
  scrape(1240, {{"disk_health", 0.4}}, {"sdb"});
  EXPECT_EQ(series(*reg, explain::kHealthUpdatedMetric),
            (std::map<std::string, double>{{key(3, "sda"), 1180}, {key(3, "sdb"), 1240}}));
  EXPECT_EQ(lost(), (std::map<std::string, double>{{key(3, "sda"), 0}, {key(3, "sdb"), 0}}));
  EXPECT_EQ(explained(**a, 3, "sda")[0], "health 1");
}

// The explanation's device health is the gauge's value; a check's health is
// the checker's, before clamping. A listed device no checker judged is
// explained too.
TEST_F(AnalyzerTest, ExplanationsCarryTheGaugeValue) {
  auto cs = std::make_shared<monitor::CS>(monitor::newCS(9));
  cs->NodeID = kNode;
  cs->Devices = {"sdb", "sda"};
  cs->Metrics.Set("cs_op_time", MetricSingleValue{"op time", 0.4});
  const std::vector<Analyzer::checker> checkers = {
      {std::make_shared<CheckerFn>(checkSlowCS), log.WithField("checker", "Slow CS checker"),
       explain::Name("Slow CS checker")},
      fixed({{"sdc", 0.5}})};
  analyzer->HandleForTest(ctx, checkers, std::shared_ptr<const monitor::CS>(cs));
  EXPECT_EQ(gauges(*registry), (std::map<std::string, double>{
                                   {key(9, "sda"), 0}, {key(9, "sdb"), 0}, {key(9, "sdc"), 0.5}}));
  EXPECT_EQ(explained(*analyzer, 9, "sda"),
            (std::vector<std::string>{"health 0", "Slow CS checker -0.37037037037037046"}));
  // A device only the test checker judged, which explains nothing.
  EXPECT_EQ(explained(*analyzer, 9, "sdc"), (std::vector<std::string>{"health 0.5"}));
  const auto set = analyzer->Explanations()->Latest();
  ASSERT_EQ(set->CSes.size(), 1u);
  EXPECT_EQ(set->DeviceCount, 3u);
  // A record of another CS keeps this one's explanation beside it.
  analyzer->HandleForTest(ctx, {fixed({})}, record(10, {"sda"}));
  EXPECT_EQ(analyzer->Explanations()->Latest()->CSes.size(), 2u);
  EXPECT_EQ(explained(*analyzer, 10, "sda"), (std::vector<std::string>{"health 1"}));
}

}  // namespace
}  // namespace diskmon::analyzer
