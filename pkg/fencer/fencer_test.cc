/*
 * Drives CSFencer from a slow alert to the run of the cluster tool, with shell scripts for the
 * tool, a mounts file in a temporary directory and an in-memory provider for the cluster's
 * records. The tests on the plain fixture call the fencer's steps directly on the test's thread
 * and then compare the fenced set, the log text, the metrics and the state. The tests on the
 * running fixture start Run on its own task, publish alerts to the queue and wait for a hook call
 * before they look at anything. Both share one fake clock, carried by the context, so release
 * checks come only when a test advances it. Tool limits, in contrast, run out in real time.
 */
#include "pkg/fencer/fencer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/monitor/metrics.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/io/file.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/platform/process/processtest/fake_tool.h"

namespace diskmon::fencer {
namespace {

using namespace std::chrono_literals;
using fstest::TempDir;
using process::testing::RecordingScript;
using process::testing::WriteFile;
using process::testing::WriteScript;

// A nullopt status leaves the metric unset, which is a different input from a metric with some
// other text: matchers have to cope with a CS that has no cs_status at all.
std::shared_ptr<const monitor::CS> record(int64_t id, std::optional<std::string> status) {
  auto cs = std::make_shared<monitor::CS>(monitor::newCS(id));
  if (status) cs->Metrics.Set("cs_status", monitor::MetricString{"Status of the CS", *status});
  return cs;
}

std::shared_ptr<const analyzer::Alert> alert(int64_t id, std::string_view type,
                                             std::string device = "sdb") {
  auto a = std::make_shared<analyzer::Alert>();
  a->Device = std::move(device);
  // The qualification is needed: inside analyzer::Alert the plain name Alert finds the class
  // itself, which hides the text member inherited from DeviceAlert.
  a->DeviceAlert::Alert = std::string(type);
  // The CS inside the alert is always "active", so whatever a test sees counted as ILL comes from
  // the provider or from the fencer's own mark, not from the alert.
  a->CS = record(id, "active");
  return a;
}

// The Monitor's records: CS ID -> status (nullopt: no status metric).
class fakeProvider final : public csProvider {
 public:
  // Filters with the caller's matcher, wrapping each record as an event, so the fencer's real
  // matchers decide what is listed. The map iterates by ascending ID, which makes the result
  // sorted. A set err wins over the records.
  Result<std::vector<std::shared_ptr<const monitor::CS>>> GetCSes(
      const Context&, std::shared_ptr<events::Matcher> matcher) override {
    std::lock_guard lock(mu);
    if (err) return Fail(err);
    std::vector<std::shared_ptr<const monitor::CS>> out;
    for (const auto& [id, status] : records) {
      auto cs = record(id, status);
      if (matcher->Match(events::Event::Make(cs))) out.push_back(cs);
    }
    return out;
  }
  // Takes the lock because Run may be listing records on another thread. Tests that assign records
  // or err directly do so while no Run task exists.
  void Set(int64_t id, std::optional<std::string> status) {
    std::lock_guard lock(mu);
    records[id] = std::move(status);
  }

  std::mutex mu;
  std::map<int64_t, std::optional<std::string>> records;
  Error err;
};

class FencerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The proc line comes first so that the look-up has to pass over a foreign mount before it
    // finds the cluster name alpha.
    WriteFile(mounts, "proc /proc proc rw 0 0\ndravik://alpha /mnt/alpha tmpfs rw 0 0\n");
    Tool(0);
  }

  // The script records its run in out, so a missing or empty out is the sign that the tool was not
  // started.
  void Tool(int status) { WriteScript(tool, RecordingScript(out, status)); }

  // Hands over watcher, provider and log as they are at the time of the call, so a test that
  // replaces one of them has to do it before Make.
  std::unique_ptr<CSFencer> Make(int64_t max, bool enabled = true, Duration limit = kToolLimit,
                                 bool dryRun = false) {
    return New(log, watcher, enabled, provider, max, tool, mounts, limit, Context::Background(),
               dryRun);
  }

  std::string Logs() const { return logs->Contents(); }
  // Replaces the logger together with its writer, since the old logger still holds the old one.
  // The table tests call it before they build each case's fencer, so a case can't pass on text
  // left by the one before.
  void ResetLogs() {
    logs = std::make_shared<io::StringWriter>();
    log = log::Logger(log::Options{.level = log::Level::kTrace, .output = logs});
  }

  // The order of these members matters, as each initializer uses earlier ones: the paths need dir,
  // ctx needs clock, log needs logs and watcher needs queue.
  TempDir dir;
  std::string tool = dir.File("dravik"), out = dir.File("out"), mounts = dir.File("mounts");
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = WithClock(Context::Background(), clock);
  std::shared_ptr<io::StringWriter> logs = std::make_shared<io::StringWriter>();
  log::Logger log{log::Options{.level = log::Level::kTrace, .output = logs}};
  std::shared_ptr<watch::Queue> queue = std::make_shared<watch::Queue>();
  // The same object as queue unless a test puts a wrapper here; publishing goes through queue in
  // either case.
  std::shared_ptr<watch::Watcher> watcher = queue;
  std::shared_ptr<fakeProvider> provider = std::make_shared<fakeProvider>();
};

// What the script records for a successful fence of CS 7: alpha comes from the mounts file and 7
// from the alert. The zero signal masks show that the child starts with nothing blocked or
// ignored, and the three descriptors that it shares no stream with the service.
const std::string kRecordedRun =
    "arg=-c\narg=alpha\narg=rm-cs\narg=--ill\narg=7\n"
    "fd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n"
    "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";

// Runs each event through both matchers, so a case also shows that the other one refuses it. The
// comparison is exact in case on both sides: "slow cs" and "ILL" match nothing. The text event
// holds a plain string "ill", so a matcher must check what type an event holds before it reads a
// status.
TEST_F(FencerTest, Matchers) {
  struct TestCase {
    std::string name;
    events::Event ev;
    bool slow, ill;
  } cases[] = {
      {"slow cs", events::Event::Make(alert(1, analyzer::kAlertSlowCS)), true, false},
      {"slow disk", events::Event::Make(alert(1, analyzer::kAlertSlowDisk)), true, false},
      {"failed cs", events::Event::Make(alert(1, analyzer::kAlertFailedCS)), false, false},
      {"lower case", events::Event::Make(alert(1, "slow cs")), false, false},
      {"ill cs", events::Event::Make(record(1, "ill")), false, true},
      {"ILL cs", events::Event::Make(record(1, "ILL")), false, false},
      {"active cs", events::Event::Make(record(1, "active")), false, false},
      {"no status", events::Event::Make(record(1, std::nullopt)), false, false},
      {"text", events::Event::Make(std::string("ill")), false, false},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(slowAlertMatcher()->Match(tc.ev), tc.slow);
    EXPECT_EQ(illCSMatcher()->Match(tc.ev), tc.ill);
  }
}

TEST_F(FencerTest, ClusterName) {
  struct TestCase {
    std::string name;
    std::optional<std::string> mounts;  // nullopt: no file
    std::string want, wantErr;
  } cases[] = {
      {"one", "dravik://alpha /mnt tmpfs rw 0 0\n", "alpha", ""},
      {"first wins",
       "sysfs /sys sysfs rw 0 0\ndravik://one /a tmpfs rw 0 0\ndravik://two /b tmpfs rw 0 0\n",
       "one", ""},
      {"blank and spaced lines", "\n   \n\t dravik://beta\t/mnt tmpfs rw 0 0", "beta", ""},
      {"mount point is not the source", "tmpfs dravik://x tmpfs rw 0 0\n", "",
       "dravik mountpoint is not found in /proc/mounts"},
      {"empty", "", "", "dravik mountpoint is not found in /proc/mounts"},
      {"no file", std::nullopt, "",
       "failed to read /proc/mounts: open " + dir.File("missing") + ": No such file or directory"},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Cases with content rewrite the same file m; the path "missing" is never created, so the open
    // error can be compared word for word.
    std::string path = dir.File(tc.mounts ? "m" : "missing");
    if (tc.mounts) WriteFile(path, *tc.mounts);
    CSFencer f(log, queue, true, provider, 1, tool, path, kToolLimit);

    Result<std::string> got = f.GetClusterNameForTest();

    // An empty wantErr marks a case that must succeed, since each failing case has a text to
    // compare.
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), tc.wantErr);
    }
  }
}

TEST_F(FencerTest, SlowAlertRunsTheToolWithExactArgumentsAndCountsTheCS) {
  auto f = Make(1);
  // What a service thread looks like: the child must not inherit it.
  sigset_t block, old;
  // A signal mask is inherited through fork and exec. Blocking everything in this thread makes the
  // recorded SigBlk line non-zero unless the mask is reset for the child.
  sigfillset(&block);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  f->HandleForTest(ctx, *alert(7, analyzer::kAlertSlowCS));
  // Put back before the expectations, because the mask belongs to the test's thread and would
  // otherwise carry over into later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_EQ(io::ReadFile(out).value_or(""), kRecordedRun);
  // The provider has no record of CS 7, so its place in the set comes from the successful run
  // alone.
  EXPECT_EQ(f->FencedForTest(), std::vector<int64_t>{7});
  EXPECT_NE(Logs().find("CS has been marked as ILL"), std::string::npos) << Logs();
  EXPECT_NE(Logs().find("csid=7 device=sdb"), std::string::npos) << Logs();
}

// CS 3 is ILL in the cluster and the limit is 2, so one place is free and the tool is really tried
// for CS 7. The set ending as {3} shows both halves: the cluster's ILL CS was added, and the
// failed fence added nothing.
TEST_F(FencerTest, FailedFencesLeaveTheSetAlone) {
  struct TestCase {
    std::string name;
    std::string script;  // empty: the tool is missing
    std::string mounts;
    Duration limit;
    std::string wantError;  // "{tool}" stands for the tool's path
  } cases[] = {
      {"exit 1", "exit 1\n", "dravik://alpha / tmpfs rw 0 0\n", kToolLimit, "exit status 1"},
      {"missing tool", "", "dravik://alpha / tmpfs rw 0 0\n", kToolLimit,
       "start {tool}: No such file or directory"},
      {"no cluster mount", "exit 0\n", "tmpfs /tmp tmpfs rw 0 0\n", kToolLimit,
       "dravik mountpoint is not found in /proc/mounts"},
      {"hangs", "exec sleep 1000\n", "dravik://alpha / tmpfs rw 0 0\n", 200ms,
       "{tool} timed out after 200ms: signal: killed"},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The distance from the start of the array is the case's index, which gives each case its own
    // path. The second case writes no script, so tool-1 doesn't exist and starting it fails.
    std::string path = dir.File("tool-" + std::to_string(&tc - cases));
    if (!tc.script.empty()) WriteScript(path, tc.script);
    WriteFile(mounts, tc.mounts);
    ResetLogs();
    CSFencer f(log, queue, true, provider, 2, path, mounts, tc.limit);
    provider->Set(3, "ill");

    f.HandleForTest(ctx, *alert(7, analyzer::kAlertSlowDisk));

    std::string want = tc.wantError;
    // The path is known only at run time, so it is put in here; 6 is the length of "{tool}".
    // Wanted texts without the placeholder stay as they are.
    if (auto at = want.find("{tool}"); at != std::string::npos) want.replace(at, 6, path);
    EXPECT_EQ(f.FencedForTest(), std::vector<int64_t>{3});
    EXPECT_NE(
        Logs().find("level=error msg=\"Failed to mark CS ass ILL\" csid=7 device=sdb error=\"" +
                    want + "\""),
        std::string::npos)
        << Logs();
  }
}

// A stop that finds the tool running says that it waits for it; a forced
// stop (the second signal) kills the tool at once instead of waiting up to
// its limit.
TEST_F(FencerTest, ForcedStopKillsARunningToolAndTheWaitIsLogged) {
  // With exec the shell becomes the sleep, so the kill hits the sleeping process itself and leaves
  // no child of the shell behind.
  WriteScript(tool, "exec sleep 1000\n");
  auto [stopping, stop] = WithCancel(ctx);
  auto [force, forceNow] = WithCancel(Context::Background());
  // Both contexts have ended before the alert is handled, so no second thread is needed to time
  // the stop. The tool is still started under the ended first context; it is the force context
  // that cuts it short.
  stop();
  forceNow();
  // The limit of 60s is far longer than the test should take, so a fencer that ignored force would
  // end with a timeout text instead of "aborted".
  CSFencer f(log, queue, true, provider, 2, tool, mounts, 60s, force);

  f.HandleForTest(stopping, *alert(7, analyzer::kAlertSlowCS));

  EXPECT_TRUE(f.FencedForTest().empty());
  // The time left may have dropped just below the full minute by the time it is printed, hence
  // 1m0s or 59s. The pid pattern asks for a real, non-zero process ID.
  EXPECT_TRUE(std::regex_search(Logs(), std::regex("level=info msg=\"Waiting for the cluster tool "
                                                   "to finish\" csid=7 left=(1m0s|59s) pid=[1-9]")))
      << Logs();
  EXPECT_NE(Logs().find("msg=\"Failed to mark CS ass ILL\" csid=7 device=sdb error=\"" + tool +
                        " aborted: signal: killed\""),
            std::string::npos)
      << Logs();
}

// The tool runs only while fewer than max CSes count as ILL. With max 1 and CS 7 already ILL the
// count is 1, so even an alert for CS 7 itself is skipped. With max 2 it runs, and the set stays
// {7} because an ID is held once. CS 5, active or without a status, takes no place.
TEST_F(FencerTest, LimitCountsIllCSesOfTheCluster) {
  struct TestCase {
    std::string name;
    int64_t max;
    std::map<int64_t, std::optional<std::string>> cluster;
    int64_t alertFor;
    bool runs;
    std::vector<int64_t> want;
  } cases[] = {
      {"max 0", 0, {}, 7, false, {}},
      {"other CS ill", 1, {{3, "ill"}, {5, "active"}}, 7, false, {3}},
      {"the alert's CS already ill", 1, {{7, "ill"}}, 7, false, {7}},
      {"already ill, room for more", 2, {{7, "ill"}}, 7, true, {7}},
      {"room for one more", 2, {{3, "ill"}, {5, std::nullopt}}, 7, true, {3, 7}},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The recording of an earlier case would look like a run of this one.
    std::filesystem::remove(out);
    ResetLogs();
    provider->records = tc.cluster;
    auto f = Make(tc.max);

    f->HandleForTest(ctx, *alert(tc.alertFor, analyzer::kAlertSlowDisk));

    // Both sides are negated: an empty recording is wanted exactly when the tool must not run.
    EXPECT_EQ(io::ReadFile(out).value_or("").empty(), !tc.runs);
    EXPECT_EQ(f->FencedForTest(), tc.want);
    EXPECT_EQ(
        Logs().find("Maximum number of ILL CSes is reached. Skip fencing.") != std::string::npos,
        !tc.runs)
        << Logs();
    // Holds for the skipped cases as well, so the cluster's ILL CSes must be listed and logged
    // before the limit is decided.
    for (const auto& [id, status] : tc.cluster) {
      if (status == "ill") {
        EXPECT_NE(Logs().find("msg=\"CS is ILL\" csid=" + std::to_string(id)), std::string::npos)
            << Logs();
      }
    }
  }
}

// A failed listing doesn't block fencing. Nothing gets counted, the set is still empty at limit 1,
// and so the tool runs for CS 7 as usual.
TEST_F(FencerTest, UnlistableIllCSesLeaveTheSetAsItWas) {
  auto f = Make(1);
  provider->err = Error::New("monitor is stopped");

  f->HandleForTest(ctx, *alert(7, analyzer::kAlertSlowCS));

  EXPECT_EQ(io::ReadFile(out).value_or(""), kRecordedRun);
  EXPECT_EQ(f->FencedForTest(), std::vector<int64_t>{7});
  EXPECT_NE(Logs().find("msg=\"Failed to get list of Ill CSes\" error=\"monitor is stopped\""),
            std::string::npos)
      << Logs();
}

TEST_F(FencerTest, YieldKeepsOnlyCSesStillIll) {
  auto f = Make(10);
  provider->records = {{1, "ill"}, {2, "ill"}, {3, "ill"}, {4, "ill"}};
  // Fills the set from the cluster without an alert, so no tool run is involved.
  f->GetIllForTest(ctx);
  ASSERT_EQ(f->FencedForTest(), (std::vector<int64_t>{1, 2, 3, 4}));
  provider->records = {{1, "ill"}, {2, "active"}, {4, std::nullopt}};  // 3 is gone
  // The listing above has already logged csid=1. Cutting the log here makes the last check see
  // only what the release check wrote.
  size_t before = Logs().size();

  f->YieldForTest(ctx);

  // The four IDs cover the outcomes: 1 is still ILL and stays without a line of its own, 2 is
  // active, 3 has no record and 4 has a record without a status. The last two differ in the log,
  // although both are released.
  EXPECT_EQ(f->FencedForTest(), std::vector<int64_t>{1});
  std::string l = Logs().substr(before);
  EXPECT_NE(l.find("level=debug msg=yield fenced=4"), std::string::npos) << l;
  EXPECT_NE(l.find("msg=\"CS is healthy - unfence\" csid=2"), std::string::npos) << l;
  EXPECT_NE(l.find("msg=\"CS not found - unfence\" csid=3"), std::string::npos) << l;
  EXPECT_NE(l.find("msg=\"CS is healthy - unfence\" csid=4"), std::string::npos) << l;
  EXPECT_EQ(l.find("csid=1"), std::string::npos) << l;

  // A failed look-up releases the CS as not found.
  provider->err = Error::New("monitor is stopped");
  f->YieldForTest(ctx);
  EXPECT_EQ(f->FencedForTest(), std::vector<int64_t>{});
  EXPECT_NE(Logs().find("msg=\"Failed get CS\" csid=1 error=\"monitor is stopped\""),
            std::string::npos)
      << Logs();
}

// A dry run decides as a real one but runs nothing: its marks count for the
// limit like real ones, an already ILL CS counts too, and the release check
// forgets the marks because the cluster never reports those CSes ILL.
TEST_F(FencerTest, DryRunCountsForTheLimitAndIsForgottenByTheReleaseCheck) {
  // Both CSes stay active here, so the only thing that can fill limit 1 is the fencer's own
  // dry-run mark.
  provider->records = {{7, "active"}, {8, "active"}};
  auto f = Make(1, true, kToolLimit, true);

  f->HandleForTest(ctx, *alert(7, analyzer::kAlertSlowCS));
  EXPECT_EQ(f->FencedForTest(), std::vector<int64_t>{7});
  EXPECT_NE(Logs().find("level=warning msg=\"Would mark CS 7 ILL (dry run)\" csid=7 device=sdb"),
            std::string::npos)
      << Logs();

  // A second CS at limit 1: skipped, as a real fence would be.
  f->HandleForTest(ctx, *alert(8, analyzer::kAlertSlowDisk));
  EXPECT_EQ(f->FencedForTest(), std::vector<int64_t>{7});
  EXPECT_NE(Logs().find("Maximum number of ILL CSes is reached. Skip fencing.\" csid=8"),
            std::string::npos)
      << Logs();
  EXPECT_EQ(Logs().find("Would mark CS 8"), std::string::npos) << Logs();

  // CS 7 is not ILL in the cluster: the release check forgets it, and the
  // next alert has room again.
  f->YieldForTest(ctx);
  EXPECT_EQ(f->FencedForTest(), std::vector<int64_t>{});
  f->HandleForTest(ctx, *alert(8, analyzer::kAlertSlowDisk));
  EXPECT_EQ(f->FencedForTest(), std::vector<int64_t>{8});

  // A CS the cluster reports ILL fills the limit of a dry run too.
  provider->Set(3, "ill");
  // Releases the mark on CS 8, which is active. The single place is then taken by CS 3 when the
  // next alert lists the ILL CSes, so CS 7 is skipped.
  f->YieldForTest(ctx);
  f->HandleForTest(ctx, *alert(7, analyzer::kAlertSlowCS));
  EXPECT_EQ(f->FencedForTest(), std::vector<int64_t>{3});

  EXPECT_EQ(io::ReadFile(out).value_or(""), "") << "the tool ran in a dry run";
  State st = f->GetState();
  EXPECT_TRUE(st.DryRun);
  // Four alerts were handled, and the release checks in between add no entries. Read from the
  // newest: CS 7 skipped, CS 8 marked, CS 8 skipped, CS 7 marked.
  ASSERT_EQ(st.Recent.size(), 4u);
  EXPECT_EQ(st.Recent[0].Result, "skipped: limit");
  EXPECT_EQ(st.Recent[1].Result, "dry run");
  EXPECT_EQ(st.Recent[2].Result, "skipped: limit");
  EXPECT_EQ(st.Recent[3].Result, "dry run");
}

// The value of the series of family name whose label (if any) is value.
std::optional<double> metricValue(const std::vector<prometheus::MetricFamily>& families,
                                  std::string_view name, std::string_view label = "",
                                  std::string_view value = "") {
  for (const auto& f : families) {
    if (f.name != name) continue;
    for (const auto& m : f.metric) {
      // Without a label the first series of the family is taken; with one, a series matches if any
      // of its labels has that name and value.
      bool match = label.empty();
      for (const auto& l : m.label) match = match || (l.name == label && l.value == value);
      if (match) {
        return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
      }
    }
  }
  // An absent series gives nullopt, which equals no number. A metric that was never exported
  // therefore fails an expectation of 0 instead of passing as zero.
  return std::nullopt;
}

// Every metric after each kind of decision.
TEST_F(FencerTest, MetricsFollowTheDecisions) {
  // The cases fill these fields by position, so their order must stay in step with the tables
  // below. In the success case {1, 0, 2, 2, 1, ...} means enabled, no dry run, limit 2, two ILL
  // CSes (3 from the cluster and 7 from the fence) and one success. After a failure or a timeout
  // only CS 3 counts, so ill is 1.
  struct Want {
    double enabled, dryRun, limit, ill, success, failure, timeout, dry, skipLimit, skipDisabled;
  };
  struct TestCase {
    std::string name;
    bool enabled, dryRun;
    int64_t max;
    std::string script;
    // The 100ms of the timeout case have to pass in real time, since nothing advances the fake
    // clock in this test.
    Duration toolLimit;
    std::string wantResult;  // of the decision about CS 7
    Want want;
  } cases[] = {
      {"success",
       true,
       false,
       2,
       "exit 0\n",
       kToolLimit,
       "success",
       {1, 0, 2, 2, 1, 0, 0, 0, 0, 0}},
      {"failure",
       true,
       false,
       2,
       "exit 3\n",
       kToolLimit,
       "failure: exit status 3",
       {1, 0, 2, 1, 0, 1, 0, 0, 0, 0}},
      {"timeout",
       true,
       false,
       2,
       "exec sleep 1000\n",
       100ms,
       "timeout",
       {1, 0, 2, 1, 0, 0, 1, 0, 0, 0}},
      {"dry run", true, true, 2, "exit 0\n", kToolLimit, "dry run", {1, 1, 2, 2, 0, 0, 0, 1, 0, 0}},
      {"limit",
       true,
       false,
       1,
       "exit 0\n",
       kToolLimit,
       "skipped: limit",
       {1, 0, 1, 1, 0, 0, 0, 0, 1, 0}},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteScript(tool, tc.script);
    provider->records = {{3, "ill"}};
    // A registry and a fencer for each case start the counters at zero, so the wanted values are
    // totals and not differences.
    auto registry = std::make_shared<metrics::Registry>();
    auto f = Make(tc.max, tc.enabled, tc.toolLimit, tc.dryRun);
    ASSERT_FALSE(f->RegisterMetrics(*registry));

    f->HandleForTest(ctx, *alert(7, analyzer::kAlertSlowCS));

    auto families = registry->Gather();
    ASSERT_TRUE(families.has_value()) << families.error().Text();
    const Want& w = tc.want;
    EXPECT_EQ(metricValue(*families, "diskmon_fencing_enabled"), w.enabled);
    EXPECT_EQ(metricValue(*families, "diskmon_fencing_dry_run"), w.dryRun);
    EXPECT_EQ(metricValue(*families, "diskmon_fencing_limit"), w.limit);
    EXPECT_EQ(metricValue(*families, "diskmon_fencing_ill_cses"), w.ill);
    EXPECT_EQ(metricValue(*families, "diskmon_fencing_runs_total", "result", "success"), w.success);
    EXPECT_EQ(metricValue(*families, "diskmon_fencing_runs_total", "result", "failure"), w.failure);
    EXPECT_EQ(metricValue(*families, "diskmon_fencing_runs_total", "result", "timeout"), w.timeout);
    EXPECT_EQ(metricValue(*families, "diskmon_fencing_runs_total", "result", "dry_run"), w.dry);
    EXPECT_EQ(metricValue(*families, "diskmon_fencing_skipped_total", "reason", "limit"),
              w.skipLimit);
    EXPECT_EQ(metricValue(*families, "diskmon_fencing_skipped_total", "reason", "disabled"),
              w.skipDisabled);
    State st = f->GetState();
    ASSERT_EQ(st.Recent.size(), 1u);
    EXPECT_EQ(st.Recent[0].CSID, 7);
    EXPECT_EQ(st.Recent[0].Alert, "Slow CS");
    EXPECT_EQ(st.Recent[0].Result, tc.wantResult);
    // The fake clock stands still in this test, so equality proves that the decision's time is
    // taken from the clock in the context.
    EXPECT_EQ(st.Recent[0].Time, clock->Now());
  }
}

// The CSes counted as ILL say where they come from: a mark of the fencer
// stays the fencer's when the cluster reports it ILL later.
TEST_F(FencerTest, StateNamesTheSourceOfEachIllCS) {
  provider->records = {{3, "ill"}, {7, "active"}};
  auto f = Make(3);
  f->HandleForTest(ctx, *alert(7, analyzer::kAlertSlowCS));
  provider->Set(7, "ill");
  // CS 7 is already in the set with the fencer as its source when this listing meets it again as
  // ILL; the entry must not be overwritten.
  f->GetIllForTest(ctx);

  State st = f->GetState();
  EXPECT_TRUE(st.Enabled);
  EXPECT_FALSE(st.DryRun);
  EXPECT_EQ(st.Limit, 3);
  // The entries are expected in ascending ID order, although CS 7's alert came before this last
  // listing.
  ASSERT_EQ(st.Ill.size(), 2u);
  EXPECT_EQ(st.Ill[0].CSID, 3);
  EXPECT_EQ(st.Ill[0].Source, "cluster");
  EXPECT_EQ(st.Ill[1].CSID, 7);
  EXPECT_EQ(st.Ill[1].Source, "fencer");
}

// The last 100 decisions are kept, newest first.
TEST_F(FencerTest, RecentKeepsTheLastHundredNewestFirst) {
  // Limit 0 turns each alert into a skip, so 150 decisions are made without starting a process.
  auto f = Make(0);
  for (int64_t id = 1; id <= 150; ++id) {
    f->HandleForTest(ctx, *alert(id, id % 2 ? analyzer::kAlertSlowCS : analyzer::kAlertSlowDisk));
    clock->Advance(1s);
  }
  State st = f->GetState();
  ASSERT_EQ(st.Recent.size(), kRecentDecisions);
  for (size_t i = 0; i < st.Recent.size(); ++i) {
    SCOPED_TRACE(i);
    // Index 0 is CS 150 and index 99 is CS 51; the first 50 decisions have been pushed out.
    const int64_t id = 150 - static_cast<int64_t>(i);
    EXPECT_EQ(st.Recent[i].CSID, id);
    EXPECT_EQ(st.Recent[i].Alert, id % 2 ? "Slow CS" : "Slow Disk");
    EXPECT_EQ(st.Recent[i].Result, "skipped: limit");
    // The newest entry has no newer neighbour to compare with. Elsewhere the gap is the one second
    // by which the clock moved after each alert.
    if (i > 0) {
      EXPECT_EQ(st.Recent[i - 1].Time - st.Recent[i].Time, 1s);
    }
  }
}

// Runs the fencer on a task; each hook call is handed over on `handled`.
class RunTest : public FencerTest {
 protected:
  void Start(std::unique_ptr<CSFencer> fencer) {
    f = std::move(fencer);
    // Set before the task starts, so the first alert can't slip past the hook and no thread reads
    // it while it is being set.
    f->SetHookForTest([this](const std::vector<int64_t>& fenced) { handled.Send(fenced); });
    task = std::jthread([this] { result = f->Run(runCtx); });
  }
  // The order matters: Run returns only once its context is cancelled, and result is written by
  // the task, so it may be read only after the join.
  void Stop() {
    cancel();
    task.join();
    EXPECT_EQ(result, ErrCanceled());
  }
  void Publish(int64_t id) {
    ASSERT_FALSE(queue->Publish(ctx, events::Event::Make(alert(id, analyzer::kAlertSlowCS))));
  }
  // Waits on a context without the fake clock, so a fencer that never calls the hook fails the
  // test after 30 real seconds instead of hanging it. The failure is reported apart from the
  // return value, because an empty set is also a valid answer.
  std::vector<int64_t> Next() {
    std::vector<int64_t> got;
    auto [limit, stop] = WithTimeout(Context::Background(), 30s);
    if (Select(Recv(handled, &got), Recv(limit.Done())) != 0) ADD_FAILURE() << "no hook call";
    stop();
    return got;
  }

  Context runCtx = Context::Background();
  CancelFunc cancel;
  std::unique_ptr<CSFencer> f;
  // Roomy enough for the hook calls of the largest burst, so the fencer's task isn't held up while
  // the test is still publishing.
  Chan<std::vector<int64_t>> handled{10000};
  Error result;
  // Declared last so that it is destroyed, and joined, before the fencer and the channel it uses.
  std::jthread task;

  void SetUp() override {
    FencerTest::SetUp();
    // Derived from ctx and not from the background context, so that Run sees the fake clock.
    std::tie(runCtx, cancel) = WithCancel(ctx);
  }
  // A test that ends early, for example on a failed ASSERT, still gets its task cancelled here.
  // The thread's destructor would otherwise join a Run whose context never ends.
  void TearDown() override {
    if (task.joinable()) Stop();
  }
};

TEST_F(RunTest, BurstOfSlowAlertsNeverExceedsTheLimit) {
  // The fifth argument is the CS ID, after -c, the cluster, rm-cs and --ill. Appending leaves one
  // line for each run, so a run beyond the limit would show up in the file.
  WriteScript(tool, "echo \"$5\" >> '" + out + "'\n");
  Start(Make(3));
  // Run starts on another thread. Its release timer is the sign that it has finished setting up,
  // so the alerts are not published too early.
  ASSERT_TRUE(clock->WaitForTimers(1));
  for (int64_t id = 1; id <= 1000; ++id) Publish(id);
  std::vector<int64_t> last;
  // One hook call comes for each alert, so the thousandth result is the set after the whole burst.
  for (int i = 0; i < 1000; ++i) last = Next();

  EXPECT_EQ(last, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(io::ReadFile(out).value_or(""), "1\n2\n3\n");
}

TEST_F(RunTest, YieldComesAfterFifteenQuietMinutes) {
  provider->records = {{7, "active"}, {8, "active"}};
  Start(Make(2));
  ASSERT_TRUE(clock->WaitForTimers(1));
  Publish(7);
  // Waiting for the hook before each advance makes sure the alert was handled at the intended time
  // on the fake clock.
  EXPECT_EQ(Next(), std::vector<int64_t>{7});
  clock->Advance(10min);
  Publish(8);
  EXPECT_EQ(Next(), (std::vector<int64_t>{7, 8}));
  // 20 minutes after the first alert, 10 after the last: no check yet, so
  // the next call is this alert's (limit reached), not a release.
  clock->Advance(10min);
  Publish(9);
  EXPECT_EQ(Next(), (std::vector<int64_t>{7, 8}));
  provider->Set(8, "ill");
  // The alerts came at minutes 0, 10 and 20, so the quiet period ends at minute 35. CS 7 is active
  // and is released; CS 8 has been reported ILL meanwhile and stays.
  clock->Advance(15min);
  EXPECT_EQ(Next(), std::vector<int64_t>{8});
  // And again every 15 minutes while no alert comes.
  provider->Set(8, "active");
  clock->Advance(15min);
  EXPECT_EQ(Next(), std::vector<int64_t>{});
}

// The queue, telling on `subscribed` when a subscription has been made.
class tellingWatcher final : public watch::Watcher {
 public:
  explicit tellingWatcher(std::shared_ptr<watch::Queue> q) : q_(std::move(q)) {}
  Result<Chan<events::Event>> Watch(const Context& ctx,
                                    std::shared_ptr<events::Matcher> matcher) override {
    auto stream = q_->Watch(ctx, std::move(matcher));
    // Sent after the queue's Watch has returned, so whoever receives it knows that the
    // subscription exists. The buffer of one lets the call return even if nobody is receiving yet.
    subscribed.Send(Unit{});
    return stream;
  }
  Chan<Unit> subscribed{1};

 private:
  std::shared_ptr<watch::Queue> q_;
};

TEST_F(RunTest, DisabledReadsAlertsAndRunsNothing) {
  auto telling = std::make_shared<tellingWatcher>(queue);
  // Replaced before Make, which passes it on. A disabled fencer arms no timer, so the other tests'
  // way of waiting for it can't work here.
  watcher = telling;
  Start(Make(5, false));
  telling->subscribed.Recv();
  for (int64_t id = 1; id <= 3; ++id) Publish(id);
  // The hook is called for disabled alerts too, which is how the test knows that all three were
  // taken from the subscription.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Next(), std::vector<int64_t>{});

  EXPECT_EQ(clock->PendingTimers(), 0);
  EXPECT_EQ(io::ReadFile(out).value_or(""), "");
  auto registry = std::make_shared<metrics::Registry>();
  // Registered only after the alerts, and still 3 skips are reported: the counts live in the
  // fencer and not in the registry.
  ASSERT_FALSE(f->RegisterMetrics(*registry));
  auto families = registry->Gather();
  ASSERT_TRUE(families.has_value());
  EXPECT_EQ(metricValue(*families, "diskmon_fencing_enabled"), 0);
  EXPECT_EQ(metricValue(*families, "diskmon_fencing_skipped_total", "reason", "disabled"), 3);
  EXPECT_EQ(metricValue(*families, "diskmon_fencing_skipped_total", "reason", "limit"), 0);
  EXPECT_EQ(metricValue(*families, "diskmon_fencing_runs_total", "result", "success"), 0);
  State st = f->GetState();
  ASSERT_EQ(st.Recent.size(), 3u);
  EXPECT_EQ(st.Recent[0].CSID, 3);
  EXPECT_EQ(st.Recent[0].Result, "skipped: disabled");
}

// Refuses every subscription, so Run returns at once and can be called on the test's own thread.
class failingWatcher final : public watch::Watcher {
 public:
  Result<Chan<events::Event>> Watch(const Context&, std::shared_ptr<events::Matcher>) override {
    return Fail(Error::New("hub is closed"));
  }
};

TEST_F(FencerTest, RunFailsWhenItCannotSubscribe) {
  // A disabled fencer subscribes as well, so it has to report the failure in the same way.
  for (bool enabled : {true, false}) {
    CSFencer f(log, std::make_shared<failingWatcher>(), enabled, provider, 1, tool, mounts,
               kToolLimit);
    EXPECT_EQ(f.Run(ctx).Text(), "watch.Analyzer.Watch: hub is closed");
  }
}

}  // namespace
}  // namespace diskmon::fencer
