// The Monitor keeps the service's picture of the cluster: one current CS
// record per chunk server.
//
//   auto mon = monitor::New(log.WithField("subsys", "monitor"), promAPI, configWatcher);
//   std::jthread t([&] { (*mon)->Run(ctx); });
//   auto cses = (*mon)->GetCSes(ctx, monitor::MatchNodeID(node));
//   auto stream = (*mon)->Watch(ctx, events::matchers::All());  // every scraped record
//
// Scheduling. Run subscribes to the configuration watcher (only changed
// configurations arrive) and scrapes every half Prometheus scrape interval.
// The first configuration starts a scrape at once; a changed interval makes
// the next scrape due half the new interval after the running countdown was
// armed, or at once when that moment has passed. Before the first
// configuration no scrape runs. A scrape interval of zero (or so small that
// its half is zero) pauses scraping, with a warning, until a usable interval
// arrives; the countdown then resumes from the moment it was last armed.
//
// A scrape discovers every CS and its disks from "cluster_csd_disk_info",
// drops the stored records of CSes no longer listed, runs every registered
// querier (querier.h) on eight workers to fill fresh records, and hands the
// finished records to the Run task in one batch; the Run task stamps each
// one's LastScrape, stores it as the CS's current record and publishes the
// batch on the Monitor's queue in the same order, with one request. At most two scrape
// tasks exist and only one works at a time; a timer expiry that finds two
// present is dropped. The eight querier workers are threads of the Monitor
// that serve one scrape after the other, so that what the answer decoder
// keeps per thread is reused instead of rebuilt for every scrape.
//
// Lighter queries (QueryOptions). With recordedQueries, the queriers that
// have a recorded series (ColumnQuerier::RecordedSeries) ask for it instead
// of their own query; one that answers an empty vector while the scrape
// discovered CSes sends its own query in the same scrape, counts a
// fallback and logs a warning naming the series and the rules file, at
// most once per 10 minutes per querier. With a slowQueryPeriod above
// zero, a querier of Pace kSlow (or kSlowWhenRecorded while it sends its
// recorded series) asks at the first scrape and then only once the period
// has passed since its last successful query (scrape start times on the
// context's clock); the scrapes in between store the values of that query
// again for the same CS id and device (KeptColumn), so a CS or disk
// discovered since lacks them until the next query. A failed query leaves
// its values out of that scrape, as without the option, and the querier
// asks again at the next scrape.
//
// Collection health. Each scrape counts into CollectionMetrics
// (collection_metrics.h): a querier failed when one of its queries failed or
// answered with something other than an instant vector (a query cut short by
// the end of Run's context counts neither way); a scrape succeeded when
// discovery did, at least one querier did, and its records were handed
// over; a dropped timer expiry is counted.
//
// Threads. The store of current records belongs to the Run task; GetCSes
// runs its lookup there. Records are std::shared_ptr<const CS> once stored:
// never changed again, readable on any thread without a lock. Run is called
// at most once; the Monitor must outlive it and joins its scrape tasks when
// destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/events/event.h"
#include "pkg/monitor/collection_metrics.h"
#include "pkg/monitor/columns.h"
#include "pkg/monitor/cs.h"
#include "pkg/monitor/querier.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/clock/clock.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/log/logger.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/platform/sync/mutex.h"
#include "pkg/platform/uuid/uuid.h"
#include "pkg/promext/api.h"
#include "pkg/watch/queue.h"

namespace diskmon::monitor {

// "monitor is stopped": GetCSes after Run has ended.
const Error& ErrMonitorStopped();

// What the scrapes ask Prometheus for (see above). The defaults send every
// querier's own query at every scrape.
struct QueryOptions {
  bool recordedQueries = false;
  Duration slowQueryPeriod{0};
};

// Where the package installs the recording rules, as the fallback's warning
// names it.
inline constexpr std::string_view kRecordingRulesFile =
    "/usr/share/dravik-disks-monitor/dravik-disks-monitor.recording.yml";
// The least time between two fallback warnings of one querier.
inline constexpr Duration kFallbackWarningInterval = std::chrono::minutes(10);

class Monitor final : public watch::Watcher {
 public:
  Monitor(log::Logger log, std::shared_ptr<promext::API> prom,
          std::shared_ptr<watch::Watcher> configWatcher, QueryOptions options = {});
  // Joins the scrape tasks still present; they end soon after Run's
  // context has ended.
  ~Monitor() override;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // The main loop. Returns the context's error when ctx ends, or at once
  // "promext.ConfigWatcher.Watch: <error>" when subscribing fails.
  Error Run(const Context& ctx);

  // The current records that matcher accepts (all when matcher is null), in
  // no particular order. ErrMonitorStopped() once Run has ended, or ctx's
  // error; before Run serves requests, the call waits. The matcher sees each
  // record as an event; without one, no event is made.
  Result<std::vector<std::shared_ptr<const CS>>> GetCSes(const Context& ctx,
                                                         std::shared_ptr<events::Matcher> matcher);

  // Every current record, as GetCSes without a matcher gives them, in one
  // shared list: the same list (the same pointer) for as long as the store
  // has not changed, so that a reader that polls learns "no change" by
  // comparing pointers and copies nothing. The same errors as GetCSes.
  using csList = std::vector<std::shared_ptr<const CS>>;
  Result<std::shared_ptr<const csList>> AllCSes(const Context& ctx);

  // Receives a notice each time the store changes (records stored, CSes
  // removed), for one reader that keeps a list of AllCSes: a pending notice
  // means that list may be stale. Notices do not pile up (capacity one) and
  // the channel is never closed.
  Chan<Unit> Changes() const { return changedC; }

  // Subscribes to published records; each event holds a
  // std::shared_ptr<const CS>.
  Result<Chan<events::Event>> Watch(const Context& ctx,
                                    std::shared_ptr<events::Matcher> matcher) override;

  // The collection health metrics; New registers them.
  const std::shared_ptr<CollectionMetrics>& Collection() const { return collection; }

  // Discovers the CSes and fills fresh records with every registered querier,
  // as one scrape does, but leaves the store alone and delivers nothing. For
  // benchmarks; needs no Run.
  Result<std::vector<std::shared_ptr<CS>>> ScrapeForTest(const Context& ctx);

  // Called on a scrape task at the end of each scrape that Run started,
  // successful or not, with the number of records it handed over (0 when it
  // failed or was cut short): after its last log line and its collection
  // metrics, once the next scrape may start. May run while the Monitor is
  // destroyed (which joins the scrape tasks). Set before Run.
  void SetHookForTest(std::function<void(int processed)> hook) { hook_ = std::move(hook); }

 private:
  struct executeReq {
    executeReq() = default;
    executeReq(std::function<void()> f, Chan<Unit> d) : fn(std::move(f)), done(std::move(d)) {}

    std::function<void()> fn;
    Chan<Unit> done;  // closed by the Run task after fn returned
  };

  // One discovered CS and the record this scrape is filling.
  struct scrape {
    std::mutex mu;  // serialises the store steps on cs
    CS cs;
  };
  using scrapeMap = std::unordered_map<int64_t, std::unique_ptr<scrape>>;

  // A scrape's finished records, handed over at once.
  using delivery = Chan<std::vector<std::shared_ptr<CS>>>;

  // Runs fn on the Run task and waits for it.
  Error execute(const Context& ctx, std::function<void()> fn);
  // Starts a scrape task unless two exist; returns at once.
  void scrapeCSes(const Context& ctx, const delivery& deliveries);
  // The body of a scrape task.
  void runScrape(const Context& ctx, const delivery& deliveries);
  // Runs every registered querier on the querier workers, storing into the
  // discovered records; false when ctx ended while handing queriers out.
  // Returns only after every worker is done with this scrape. Counts the
  // queriers that failed; *succeeded (when given) is set to the number of
  // those that succeeded.
  bool fill(const Context& ctx, const scrapeMap& scrapes, int* succeeded = nullptr)
      REQUIRES(scrapeLock);
  // Counts a fallback of querier from its recorded series and warns,
  // unless it warned less than kFallbackWarningInterval before now.
  void recordedFellBack(const log::Logger& qlog, const std::string& querier,
                        std::string_view series, TimePoint now);
  // Starts the querier workers unless they run.
  void startWorkers() REQUIRES(scrapeLock);
  // Discovers the CSes and their disks.
  Result<scrapeMap> getCSList(const Context& ctx);
  // Takes a scrape's finished records on the Run task (moves them out).
  void store(const Context& ctx, std::vector<std::shared_ptr<CS>>& records, Clock& clock);

  // Constant after construction.
  const log::Logger log;
  const std::shared_ptr<promext::API> prom;
  const std::shared_ptr<watch::Watcher> configWatcher;
  const Chan<executeReq> executeC{0};
  const Chan<Unit> doneC{0};  // closed when Run ends
  const Chan<Unit> changedC{1};
  const std::shared_ptr<CollectionMetrics> collection;
  const QueryOptions options;
  std::function<void(int)> hook_;  // set before Run

  // A unit for each scrape task present.
  std::counting_semaphore<2> scrapeSem{2};
  sync::Mutex scrapeLock;  // held by the one scrape task that works

  // The querier workers: long-lived, so that what a worker keeps for its
  // thread (the answer decoder's buffers) outlives one scrape. Each scrape
  // hands every worker one job that takes queriers from that scrape's
  // queue until it is closed. Started by the first scrape, under
  // scrapeLock; closed and joined by the destructor.
  const Chan<std::function<void()>> workC{0};
  std::vector<std::jthread> workers GUARDED_BY(scrapeLock);

  // A querier asked at most once per slow-query period: when it last
  // succeeded and what it stored then. Entries are added only before a
  // scrape hands out its queriers; during the queries each entry is used by
  // the one worker that runs its querier.
  struct slowQuerier {
    std::optional<TimePoint> asked;
    KeptColumn kept;
  };
  std::map<std::string, slowQuerier, std::less<>> slow GUARDED_BY(scrapeLock);

  // When each querier last warned of a missing recorded series.
  sync::Mutex fallbackMu;
  std::map<std::string, TimePoint, std::less<>> fallbackWarned GUARDED_BY(fallbackMu);

  // Touched only on the Run task.
  std::unordered_map<int64_t, std::shared_ptr<const CS>> cses;
  // The records of cses as one list, made by the first AllCSes or GetCSes
  // after a change of cses; null until then.
  std::shared_ptr<const csList> all;
  // all, made now if needed.
  const std::shared_ptr<const csList>& allLocked();

  watch::Queue queue;

  struct task {
    std::jthread thread;
    bool finished = false;  // guarded by tasksMu
  };
  sync::Mutex tasksMu;
  // Finished ones are dropped at the next start.
  std::list<task> tasks GUARDED_BY(tasksMu);
};

// Makes a Monitor and registers its collection metrics through registerer
// (when given); starts nothing. Fails only when the registration does.
Result<std::unique_ptr<Monitor>> New(log::Logger log, std::shared_ptr<promext::API> prom,
                                     std::shared_ptr<watch::Watcher> configWatcher,
                                     metrics::Registerer* registerer = nullptr,
                                     QueryOptions options = {});

// Accepts an event holding a std::shared_ptr<const CS> whose ID is id.
std::shared_ptr<events::Matcher> MatchCSID(int64_t id);
// Accepts an event holding a std::shared_ptr<const CS> whose NodeID is node.
std::shared_ptr<events::Matcher> MatchNodeID(const uuid::UUID& node);

}  // namespace diskmon::monitor
