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
//   Error err = (*f)->Run(ctx);  // until ctx ends
//
// The 15-minute period runs on the context's clock. The tool runs under a
// time limit (5 minutes unless given): one that hangs is killed, reaped and
// counts as a failed fence. While it runs nothing else happens; the end of
// the context waits for it, never beyond the limit, and says so in the log
// ("Waiting for the cluster tool to finish", with its PID and the time left).
// The end of the force context (the second stop signal) kills it at once.
//
// Threads. Run is one task; the alerts, the release check and the tool
// runs all happen on it, one at a time, so the set of ILL CSes has no lock.
// Run is called at most once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
           std::string mountsPath, Duration toolLimit, Context forceStop = Context::Background());
  CSFencer(const CSFencer&) = delete;
  CSFencer& operator=(const CSFencer&) = delete;

  // Subscribes to the slow alerts (also when disabled, then only to drop
  // them) and handles them until ctx ends; returns ctx's error, or
  // "watch.Analyzer.Watch: <error>" when subscribing fails.
  Error Run(const Context& ctx);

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

 private:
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
  std::function<void(const std::vector<int64_t>&)> hook_;

  // Touched only by the Run task.
  std::unordered_map<int64_t, bool> fenced;
};

// Makes a CSFencer; starts nothing and never fails. toolPath is the cluster
// tool ("/usr/bin/dravik"), mountsPath the mount table ("/proc/mounts");
// forceStop ends when a stop must not wait for a running tool any longer.
Result<std::unique_ptr<CSFencer>> New(log::Logger log,
                                      std::shared_ptr<watch::Watcher> analyzerWatcher, bool enabled,
                                      std::shared_ptr<csProvider> provider, int64_t maxIllCSes,
                                      std::string toolPath, std::string mountsPath,
                                      Duration toolLimit = kToolLimit,
                                      Context forceStop = Context::Background());

}  // namespace diskmon::fencer
