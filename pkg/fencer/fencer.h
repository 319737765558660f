// The CSFencer marks slow chunk servers ILL through the cluster tool.
//
// It reads the Analyzer's "Slow CS" and "Slow Disk" alerts and, for each,
// runs "<tool> -c <cluster> rm-cs --ill <csid>" unless the chunk servers it
// knows to be ILL (those it marked and those the cluster reports ILL) have
// reached the limit. The cluster's name is the source of the first
// "dravik://<cluster>" mount in the mount table. After 15 minutes without a
// slow alert it looks each known ILL CS up again and forgets those that are
// no longer ILL or gone; it never clears the mark in the cluster.
//
//   auto f = fencer::New(log.WithField("subsys", "fencer"), analyzer, true, provider, 1,
//                        "/usr/bin/dravik", "/proc/mounts");
//   Error err = f->Run(ctx);  // until ctx ends
//
// The 15-minute period runs on the context's clock. The tool runs under a
// time limit (5 minutes unless given): one that hangs is killed, reaped and
// counts as a failed fence. While it runs nothing else happens; the end of
// the context waits for it, never beyond the limit, and says so in the log
// ("Waiting for the cluster tool to finish", with its PID and the time left).
// The end of the force context (the second stop signal) kills it at once.
//
// A dry run decides exactly the same (the same alerts, limit and release
// check) but never runs the tool: it logs "Would mark CS <id> ILL (dry run)"
// at warning level and counts the CS as marked, so that the limit holds as
// it would. The cluster never reports such a CS ILL, so the release check
// forgets it like any CS that is no longer ILL.
//
// Every decision is kept: the last kRecentDecisions of them, the CSes
// counted as ILL and the settings are given by GetState() (GET /v1/fencing),
// and RegisterMetrics exports them as diskmon_fencing_* metrics.
//
// Threads. Run is one task; the alerts, the release check and the tool
// runs all happen on it, one at a time. The set of ILL CSes and the
// decisions are written only by it, under a lock that State() and the
// metrics take to read them. Run is called at most once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/analyzer/alerts.h"
#include "pkg/events/event.h"
#include "pkg/monitor/cs.h"
#include "pkg/platform/clock/clock.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/log/logger.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/watch/queue.h"

namespace diskmon::fencer {

// Quiet time after the last slow alert before the known ILL CSes are
// looked up again.
inline constexpr Duration kYieldPeriod = std::chrono::minutes(15);
// How long the tool may run before it is killed.
inline constexpr Duration kToolLimit = std::chrono::minutes(5);
// The source prefix of the cluster's mount.
inline constexpr std::string_view kMountPrefix = "dravik://";
// The status of an ILL CS.
inline constexpr std::string_view kIllStatus = "ill";

// How many decisions GetState() keeps.
inline constexpr size_t kRecentDecisions = 100;

// The results of a decision as GetState() gives them.
inline constexpr std::string_view kResultSuccess = "success";
inline constexpr std::string_view kResultFailure = "failure";  // "failure: <error>" in GetState()
inline constexpr std::string_view kResultTimeout = "timeout";
inline constexpr std::string_view kResultDryRun = "dry run";
inline constexpr std::string_view kResultSkippedLimit = "skipped: limit";
inline constexpr std::string_view kResultSkippedDisabled = "skipped: disabled";

// Where a CS counted as ILL comes from.
inline constexpr std::string_view kSourceFencer = "fencer";    // marked (or, dry, would have been)
inline constexpr std::string_view kSourceCluster = "cluster";  // reported ILL by the cluster

// What the fencer did about one slow alert.
struct Decision {
  TimePoint Time;  // on the context's clock, when the decision was taken
  int64_t CSID = 0;
  std::string Alert;   // the alert type
  std::string Result;  // one of the kResult texts, "failure: <error>" for a failure
};

// A CS the fencer counts as ILL.
struct IllCS {
  int64_t CSID = 0;
  std::string_view Source;  // kSourceFencer or kSourceCluster
};

// The fencer's settings and what it knows now.
struct State {
  bool Enabled = false;
  bool DryRun = false;
  int64_t Limit = 0;
  std::vector<IllCS> Ill;        // by CSID
  std::vector<Decision> Recent;  // newest first, at most kRecentDecisions
};

// The source of current CS records (the Monitor).
class csProvider {
 public:
  virtual ~csProvider() = default;
  // The current records that matcher accepts; each event given to the
  // matcher holds a std::shared_ptr<const monitor::CS>.
  virtual Result<std::vector<std::shared_ptr<const monitor::CS>>> GetCSes(
      const Context& ctx, std::shared_ptr<events::Matcher> matcher) = 0;
};

// Accepts an event holding a std::shared_ptr<const analyzer::Alert> whose
// type is exactly "Slow CS" or "Slow Disk".
std::shared_ptr<events::Matcher> slowAlertMatcher();
// Accepts an event holding a std::shared_ptr<const monitor::CS> whose
// status can be read and is exactly "ill".
std::shared_ptr<events::Matcher> illCSMatcher();

class CSFencer {
 public:
  CSFencer(log::Logger log, std::shared_ptr<watch::Watcher> analyzerWatcher, bool enabled,
           std::shared_ptr<csProvider> provider, int64_t maxIllCSes, std::string toolPath,
           std::string mountsPath, Duration toolLimit, Context forceStop = Context::Background(),
           bool dryRun = false);
  CSFencer(const CSFencer&) = delete;
  CSFencer& operator=(const CSFencer&) = delete;

  // Subscribes to the slow alerts (also when disabled, then only to drop
  // them) and handles them until ctx ends; returns ctx's error, or
  // "watch.Analyzer.Watch: <error>" when subscribing fails.
  Error Run(const Context& ctx);

  // Registers the fencer's metrics through reg (which adds the service's
  // constant labels): the gauges diskmon_fencing_enabled,
  // diskmon_fencing_dry_run, diskmon_fencing_limit and
  // diskmon_fencing_ill_cses, and the counters
  // diskmon_fencing_runs_total{result="success"|"failure"|"timeout"|"dry_run"}
  // and diskmon_fencing_skipped_total{reason="limit"|"disabled"}. The
  // registry's error when registration fails. Called at most once.
  Error RegisterMetrics(metrics::Registerer& reg);

  // The settings, the CSes counted as ILL and the last decisions. Safe to
  // call from any thread at any time.
  State GetState() const;

  // Called on the Run task after each alert (handled, or dropped when
  // disabled) and each release check with the IDs known to be ILL, sorted.
  // Set before Run.
  void SetHookForTest(std::function<void(const std::vector<int64_t>& fenced)> hook) {
    hook_ = std::move(hook);
  }
  // The steps of Run, for tests; not to be called while Run runs.
  void GetIllForTest(const Context& ctx) { getIll(ctx); }
  void YieldForTest(const Context& ctx) { yield(ctx); }
  Error FenceForTest(int64_t id) { return fence(Context::Background(), id); }
  Error FenceForTest(const Context& ctx, int64_t id) { return fence(ctx, id); }
  Result<std::string> GetClusterNameForTest() const { return getClusterName(); }
  void HandleForTest(const Context& ctx, const analyzer::Alert& alert) { handle(ctx, alert); }
  std::vector<int64_t> FencedForTest() const { return sortedFenced(); }

  // The indexes of the counters of runs and skips (the metrics' label values).
  enum runResult { kRunSuccess, kRunFailure, kRunTimeout, kRunDryRun, kRunResults };
  enum skipReason { kSkipLimit, kSkipDisabled, kSkipReasons };

 private:
  class metricsCollector;

  // Records a decision about alert, taken now on ctx's clock.
  void decide(const Context& ctx, const analyzer::Alert& alert, std::string result);
  // Counts a CS as ILL (the first source that counted it stays).
  void addFenced(int64_t id, std::string_view source);
  void removeFenced(int64_t id);
  void count(runResult r);

  void handle(const Context& ctx, const analyzer::Alert& alert);
  void getIll(const Context& ctx);
  void yield(const Context& ctx);
  Error fence(const Context& ctx, int64_t id);
  Result<std::string> getClusterName() const;
  std::vector<int64_t> sortedFenced() const;
  void callHook() const;

  // Constant after construction.
  const log::Logger log;
  const std::shared_ptr<watch::Watcher> analyzerWatcher;
  const bool enabled;
  const std::shared_ptr<csProvider> provider;
  const int64_t maxIllCSes;
  const std::string toolPath;
  const std::string mountsPath;
  const Duration toolLimit;
  const Context forceStop;
  const bool dryRun;
  std::function<void(const std::vector<int64_t>&)> hook_;

  // What the metrics read as well; shared with the metrics collector, which
  // the registry may keep longer than the fencer lives. Written only by the
  // Run task, which reads it without the lock; other threads read it under
  // mu.
  struct guarded {
    mutable std::mutex mu;
    std::unordered_map<int64_t, std::string_view> fenced;  // CS ID -> source
    std::deque<Decision> recent;                           // newest first
    uint64_t runs[kRunResults] = {};
    uint64_t skips[kSkipReasons] = {};
  };
  const std::shared_ptr<guarded> st = std::make_shared<guarded>();
};

// Makes a CSFencer; starts nothing. toolPath is the cluster
// tool ("/usr/bin/dravik"), mountsPath the mount table ("/proc/mounts");
// forceStop ends when a stop must not wait for a running tool any longer;
// with dryRun the fencer decides and logs but never runs the tool.
std::unique_ptr<CSFencer> New(log::Logger log, std::shared_ptr<watch::Watcher> analyzerWatcher,
                              bool enabled, std::shared_ptr<csProvider> provider,
                              int64_t maxIllCSes, std::string toolPath, std::string mountsPath,
                              Duration toolLimit = kToolLimit,
                              Context forceStop = Context::Background(), bool dryRun = false);

}  // namespace diskmon::fencer
