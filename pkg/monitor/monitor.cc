#include "pkg/monitor/monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include "pkg/events/matchers/matchers.h"
#include "pkg/monitor/columns.h"
#include "pkg/platform/clock/clock.h"
#include "pkg/platform/strconv/strconv.h"
#include "pkg/platform/thread/thread.h"
#include "pkg/promext/config.h"

namespace diskmon::monitor {
namespace {

constexpr int kWorkers = 8;
constexpr std::string_view kDiscoveryQuery = "cluster_csd_disk_info";

// Runs f when the scope ends.
template <class F>
class deferred {
 public:
  explicit deferred(F f) : f_(std::move(f)) {}
  ~deferred() { f_(); }
  deferred(const deferred&) = delete;
  deferred& operator=(const deferred&) = delete;

 private:
  F f_;
};

// Go's text of a list of texts: "[a b c]".
std::string listText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(list[i]);
  }
  out.push_back(']');
  return out;
}

// The Prometheus API as one querier sees it in one scrape: notes whether
// its queries succeeded. Used by one worker at a time.
class observedAPI final : public promext::API {
 public:
  explicit observedAPI(promext::API& inner) : inner_(inner) {}

  Result<promext::QueryResult> Query(const Context& ctx, std::string_view query) override {
    ++queries;
    Result<promext::QueryResult> res = inner_.Query(ctx, query);
    if (!res || res->type != promext::ValueType::kVector) ++failures;
    lastEmpty = res && res->type == promext::ValueType::kVector && res->vector.empty();
    return res;
  }
  Result<std::string> Config(const Context& ctx) override { return inner_.Config(ctx); }

  int queries = 0;
  int failures = 0;
  bool lastEmpty = false;  // the last answer was an empty instant vector

 private:
  promext::API& inner_;
};

std::vector<std::string> registeredNames() {
  std::vector<std::string> names;
  for (const namedQuerier& q : RegisteredQueriers()) names.push_back(q.name);
  return names;
}

// The registered queriers that have a recorded series.
std::vector<std::string> recordedNames() {
  std::vector<std::string> names;
  for (const namedQuerier& q : RegisteredQueriers()) {
    const auto* c = dynamic_cast<const ColumnQuerier*>(q.querier.get());
    if (c != nullptr && !c->RecordedSeries().empty()) names.push_back(q.name);
  }
  return names;
}

// A filled record as it is handed over: kept for a whole scrape period by
// every reader, so it gives back the room reserved while it grew.
std::shared_ptr<CS> finish(CS&& cs) {
  cs.DevicesMetrics.ShrinkToFit();
  return std::make_shared<CS>(std::move(cs));
}

}  // namespace

const Error& ErrMonitorStopped() {
  static const Error err = Error::New("monitor is stopped");
  return err;
}

Monitor::Monitor(log::Logger log, std::shared_ptr<promext::API> prom,
                 std::shared_ptr<watch::Watcher> configWatcher, QueryOptions options)
    : log(std::move(log)),
      prom(std::move(prom)),
      configWatcher(std::move(configWatcher)),
      collection(std::make_shared<CollectionMetrics>(registeredNames(), recordedNames())),
      options(options) {}

Monitor::~Monitor() {
  std::list<task> all;
  {
    sync::MutexLock lock(tasksMu);
    all.swap(tasks);
  }
  all.clear();  // joins
  // No scrape is left to hand the workers anything.
  workC.Close();
  workers.clear();  // joins
}

Result<std::unique_ptr<Monitor>> New(log::Logger log, std::shared_ptr<promext::API> prom,
                                     std::shared_ptr<watch::Watcher> configWatcher,
                                     metrics::Registerer* registerer, QueryOptions options) {
  auto m =
      std::make_unique<Monitor>(std::move(log), std::move(prom), std::move(configWatcher), options);
  if (registerer != nullptr) {
    if (Error err = registerer->Register(m->Collection())) {
      return Fail(Wrap(err, "metrics.Registerer.Register"));
    }
  }
  return m;
}

Error Monitor::Run(const Context& ctx) {
  deferred stopped([this] { doneC.Close(); });

  Result<Chan<events::Event>> configs = configWatcher->Watch(ctx, events::matchers::Changed());
  if (!configs) return Wrap(configs.error(), "promext.ConfigWatcher.Watch");

  const delivery deliveries(0);
  const std::shared_ptr<Clock> clock = ctx.GetClock();
  std::unique_ptr<Timer> timer;
  const Chan<TimePoint> noTimer(0);  // never ready: stands in before the first arming
  std::optional<Duration> period;    // none while no usable interval is known
  Duration delay{0};
  std::optional<TimePoint> armedAt;
  bool arm = false;
  events::Event ev;
  executeReq req;
  std::vector<std::shared_ptr<CS>> records;

  for (;;) {
    if (arm) {
      arm = false;
      armedAt = clock->Now();
      if (delay <= Duration::zero()) {
        // Due now: the same as an expiry, without a round through the timer.
        if (timer) timer->Stop();
        scrapeCSes(ctx, deliveries);
        delay = *period;
        arm = true;
        continue;
      }
      if (timer) {
        timer->Reset(delay);
      } else {
        timer = clock->NewTimer(delay);
      }
    }

    const Chan<TimePoint> timerC = timer ? timer->C() : noTimer;
    switch (Select(Recv(ctx.Done()), Recv(*configs, &ev), Recv(timerC), Recv(executeC, &req),
                   Recv(deliveries, &records))) {
      case 0:
        return ctx.Err();

      case 1: {
        const promext::Config* cfg = ev.As<promext::Config>();
        if (cfg == nullptr) break;
        const Duration interval = cfg->Global.ScrapeInterval;
        ev = events::Event();
        log.Infof("got new Prometheus scrape interval: {}", FormatDuration(interval));
        if (timer) {
          timer->Stop();
          timer->C().TryRecv();  // an expiry not taken yet is void
        }
        const Duration half = interval / 2;
        if (half <= Duration::zero()) {
          period.reset();
          log.Warn("Prometheus scrape interval is zero, scrapes paused until it is set");
          break;
        }
        period = half;
        delay = armedAt ? half - (clock->Now() - *armedAt) : Duration::zero();
        arm = true;
        break;
      }

      case 2:
        // Only an arming with a usable period can expire: stopping the
        // countdown (a changed or zero interval) leaves no expiry behind.
        if (!period) break;
        scrapeCSes(ctx, deliveries);
        delay = *period;
        arm = true;
        break;

      case 3:
        req.fn();
        req.done.Close();
        req.fn = nullptr;  // what it holds belongs to the caller
        break;

      case 4:
        store(ctx, records, *clock);
        records.clear();
        break;
    }
  }
}

void Monitor::store(const Context& ctx, std::vector<std::shared_ptr<CS>>& records, Clock& clock) {
  std::vector<events::Event> evs;
  evs.reserve(records.size());
  // The zone's offset is looked up once for the batch, not per record.
  log::CachedZoneClock zone;
  for (std::shared_ptr<CS>& record : records) {
    if (!cses.contains(record->ID)) {
      log.WithFields({{"csid", record->ID},
                      {"node_name", record->NodeName},
                      {"node_id", record->NodeID.String()},
                      {"devices", record->Devices}})
          .Info("discovered new CS");
    }
    record->LastScrape = zone.At(clock.Now());
    std::shared_ptr<const CS> stored = std::move(record);
    cses[stored->ID] = stored;
    all.reset();
    evs.push_back(events::Event::Make(std::move(stored)));
  }
  if (!records.empty()) changedC.TrySend(Unit{});
  // One request for the whole batch; each record keeps its own warning.
  const std::vector<Error> errs = queue.PublishBatch(ctx, evs);
  for (size_t i = 0; i < errs.size(); ++i) {
    if (!errs[i]) continue;
    log.WithFields({{"error", errs[i]}, {"csid", (*evs[i].As<std::shared_ptr<const CS>>())->ID}})
        .Warn("failed to publish CS data to the queue");
  }
}

Error Monitor::execute(const Context& ctx, std::function<void()> fn) {
  const Chan<Unit> done(0);
  switch (Select(Send(executeC, executeReq{std::move(fn), done}), Recv(doneC), Recv(ctx.Done()))) {
    case 1:
      return ErrMonitorStopped();
    case 2:
      return ctx.Err();
  }
  if (Select(Recv(done), Recv(ctx.Done())) == 1) return ctx.Err();
  return {};
}

const std::shared_ptr<const Monitor::csList>& Monitor::allLocked() {
  if (!all) {
    auto list = std::make_shared<csList>();
    list->reserve(cses.size());
    for (const auto& [id, cs] : cses) list->push_back(cs);
    all = std::move(list);
  }
  return all;
}

Result<std::vector<std::shared_ptr<const CS>>> Monitor::GetCSes(
    const Context& ctx, std::shared_ptr<events::Matcher> matcher) {
  if (matcher == nullptr) {
    // All accepts every record: the list as it is, without an event each.
    Result<std::shared_ptr<const csList>> list = AllCSes(ctx);
    if (!list) return Fail(list.error());
    return **list;
  }
  // Shared with the function: it may still run after a cancelled wait.
  auto found = std::make_shared<std::vector<std::shared_ptr<const CS>>>();
  Error err = execute(ctx, [this, found, matcher] {
    for (const auto& cs : *allLocked()) {
      if (matcher->Match(events::Event::Make(cs))) found->push_back(cs);
    }
  });
  if (err) return Fail(err);
  return std::move(*found);
}

Result<std::shared_ptr<const Monitor::csList>> Monitor::AllCSes(const Context& ctx) {
  // Shared with the function: it may still run after a cancelled wait.
  auto found = std::make_shared<std::shared_ptr<const csList>>();
  Error err = execute(ctx, [this, found] { *found = allLocked(); });
  if (err) return Fail(err);
  return std::move(*found);
}

Result<Chan<events::Event>> Monitor::Watch(const Context& ctx,
                                           std::shared_ptr<events::Matcher> matcher) {
  return queue.Watch(ctx, std::move(matcher));
}

void Monitor::scrapeCSes(const Context& ctx, const delivery& deliveries) {
  if (!scrapeSem.try_acquire()) {
    log.Debug("too many scrape requests, ignoring this one");
    collection->ScrapeDropped();
    return;
  }
  sync::MutexLock lock(tasksMu);
  tasks.remove_if([](const task& t) { return t.finished; });  // joins them
  task& t = tasks.emplace_back();
  t.thread = thread::Start("scrape", [this, ctx, deliveries, &t] {
    runScrape(ctx, deliveries);
    sync::MutexLock lock(tasksMu);
    t.finished = true;
  });
}

void Monitor::runScrape(const Context& ctx, const delivery& deliveries) {
  const std::shared_ptr<Clock> clock = ctx.GetClock();
  TimePoint start;
  int delivered = 0;
  // Runs last, once the unit is back: whoever reads this line (or is
  // called by the hook) may start the next scrape.
  deferred finished([&] {
    log.Tracef("scrape loop finished in {}, processed {} CSes",
               FormatDuration(clock->Now() - start), delivered);
    if (hook_) hook_(delivered);
  });
  deferred release([this] { scrapeSem.release(); });
  sync::MutexLock working(scrapeLock);

  start = clock->Now();
  log.Trace("staring scrape loop");

  Result<scrapeMap> found = getCSList(ctx);
  if (!found) {
    log.WithError(found.error()).Warn("failed to get a list of available CSes");
    return;
  }
  const scrapeMap& scrapes = *found;

  // Sorted, for look-ups without a node per id.
  auto listed = std::make_shared<std::vector<int64_t>>();
  listed->reserve(scrapes.size());
  for (const auto& [id, sc] : scrapes) listed->push_back(id);
  std::sort(listed->begin(), listed->end());
  Error err = execute(ctx, [this, listed] {
    for (auto it = cses.begin(); it != cses.end();) {
      if (std::binary_search(listed->begin(), listed->end(), it->first)) {
        ++it;
        continue;
      }
      log.WithField("csid", it->first).Info("removing deleted CS");
      it = cses.erase(it);
      all.reset();
      changedC.TrySend(Unit{});
    }
  });
  if (err) return;

  int succeeded = 0;
  if (!fill(ctx, scrapes, &succeeded)) return;

  // One hand-off for all of them: the Run task stores and publishes them in
  // this order.
  std::vector<std::shared_ptr<CS>> records;
  records.reserve(scrapes.size());
  for (const auto& [id, sc] : scrapes) records.push_back(finish(std::move(sc->cs)));
  const int n = static_cast<int>(records.size());
  if (Select(Send(deliveries, std::move(records)), Recv(ctx.Done())) == 1) return;
  delivered = n;
  if (succeeded > 0) collection->ScrapeSucceeded(clock->Now());
}

bool Monitor::fill(const Context& ctx, const scrapeMap& scrapes, int* succeeded) {
  // Built here, only read by the workers. CS slot i is records[i].
  std::vector<scrape*> scrapesBySlot;
  std::vector<CS*> records;
  scrapesBySlot.reserve(scrapes.size());
  records.reserve(scrapes.size());
  ScrapeSlots slots;
  for (const auto& [id, sc] : scrapes) {
    scrapesBySlot.push_back(sc.get());
    records.push_back(&sc->cs);
    slots.Add(sc->cs);
  }
  slots.Seal();

  // For queriers that take only the update callback.
  const UpdateFn update = [&](int64_t csid, const uuid::UUID& node, std::string_view device,
                              const StoreFn& storeStep) {
    uint32_t cs = ScrapeSlots::kNone;
    if (device.empty()) {
      cs = slots.ByID(csid);
    } else if (const uint32_t d = slots.ByDisk(node, device); d != ScrapeSlots::kNone) {
      cs = slots.CSOf(d);
    }
    if (cs == ScrapeSlots::kNone) return;
    scrape* sc = scrapesBySlot[cs];
    std::lock_guard lock(sc->mu);
    storeStep(sc->cs);
  };

  // The others write their own column, without locks, merged below.
  struct job {
    namedQuerier q;
    ColumnQuerier* columnar = nullptr;
    Column* column = nullptr;
    QueryForm form = QueryForm::kOriginal;
    // Asked at most once per slow-query period: its schedule and values.
    slowQuerier* slow = nullptr;
    bool due = true;  // asks in this scrape
  };
  std::vector<namedQuerier> registered = RegisteredQueriers();
  std::vector<Column> columns(registered.size());
  const std::shared_ptr<Clock> clock = ctx.GetClock();
  const TimePoint now = clock->Now();

  // Runs one querier that writes a column.
  const auto runColumnar = [&](job& j, const log::Logger& qlog, observedAPI& api) {
    Column& col = *j.column;
    ColumnQuerier& q = *j.columnar;
    col.Reset(slots, q.ColumnKind(), q.ColumnName());
    if (!j.due) {
      j.slow->kept.Restore(slots, col);
      return;
    }
    q.QueryColumn(ctx, qlog, api, slots, col, j.form);
    if (j.form == QueryForm::kRecorded && api.lastEmpty && slots.CSCount() > 0 && !ctx.Err()) {
      recordedFellBack(qlog, j.q.name, q.RecordedSeries(), clock->Now());
      q.QueryColumn(ctx, qlog, api, slots, col, QueryForm::kOriginal);
    }
    if (j.slow == nullptr || ctx.Err()) return;
    if (api.failures > 0) {
      j.slow->kept.Clear();  // asked again at the next scrape
      return;
    }
    j.slow->asked = now;
    j.slow->kept.Keep(slots, col);
  };

  const Chan<job> jobs(0);
  const Chan<Unit> ended(kWorkers);
  std::atomic<int> ok{0};
  int running = 0;
  // The workers refer to this frame: every way out waits for all of them.
  const auto waitWorkers = [&] {
    for (; running > 0; --running) ended.Recv();
  };
  deferred waited(waitWorkers);
  startWorkers();
  for (int i = 0; i < kWorkers; ++i) {
    workC.Send([&] {
      while (std::optional<job> j = jobs.Recv()) {
        const log::Logger qlog = log.WithField("querier", j->q.name);
        observedAPI api(*prom);
        if (j->columnar != nullptr) {
          runColumnar(*j, qlog, api);
        } else {
          j->q.querier->Query(ctx, qlog, api, update);
        }
        if (ctx.Err()) continue;  // cut short by the stop: no verdict
        if (api.failures > 0) {
          collection->QueryFailed(j->q.name);
        } else if (api.queries > 0) {
          ok.fetch_add(1, std::memory_order_relaxed);
        }
      }
      ended.Send(Unit{});
    });
    ++running;
  }
  // Made before any is handed out: the workers use the entries of slow
  // while no entry is added.
  std::vector<job> todo;
  todo.reserve(registered.size());
  for (size_t i = 0; i < registered.size(); ++i) {
    job& j = todo.emplace_back(job{std::move(registered[i])});
    j.columnar = dynamic_cast<ColumnQuerier*>(j.q.querier.get());
    if (j.columnar == nullptr) continue;
    j.column = &columns[i];
    const bool recorded = options.recordedQueries && !j.columnar->RecordedSeries().empty();
    if (recorded) j.form = QueryForm::kRecorded;
    const Pace pace = j.columnar->QueryPace();
    if (options.slowQueryPeriod > Duration::zero() &&
        (pace == Pace::kSlow || (pace == Pace::kSlowWhenRecorded && recorded))) {
      j.slow = &slow[j.q.name];
      j.due = !j.slow->asked || now - *j.slow->asked >= options.slowQueryPeriod;
    }
  }
  for (job& j : todo) {
    if (Select(Send(jobs, std::move(j)), Recv(ctx.Done())) == 1) {
      jobs.Close();
      return false;
    }
  }
  jobs.Close();
  waitWorkers();
  MergeColumns(slots, records, columns, log);
  if (succeeded != nullptr) *succeeded = ok.load(std::memory_order_relaxed);
  return true;
}

void Monitor::recordedFellBack(const log::Logger& qlog, const std::string& querier,
                               std::string_view series, TimePoint now) {
  collection->RecordedQueryFellBack(querier);
  {
    sync::MutexLock lock(fallbackMu);
    auto [it, first] = fallbackWarned.try_emplace(querier, now);
    if (!first) {
      if (now - it->second < kFallbackWarningInterval) return;
      it->second = now;
    }
  }
  qlog.Warnf(
      "recorded series {} answered nothing, the querier's own query was sent instead; load {} "
      "into Prometheus's rule_files (its averages appear within a minute)",
      series, kRecordingRulesFile);
}

void Monitor::startWorkers() {
  if (!workers.empty()) return;
  workers.reserve(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(thread::Start(fmt::format("querier-{}", i), [c = workC] {
      while (std::optional<std::function<void()>> job = c.Recv()) (*job)();
    }));
  }
}

Result<std::vector<std::shared_ptr<CS>>> Monitor::ScrapeForTest(const Context& ctx) {
  sync::MutexLock working(scrapeLock);
  Result<scrapeMap> found = getCSList(ctx);
  if (!found) return Fail(found.error());
  if (!fill(ctx, *found)) return Fail(ctx.Err());
  std::vector<std::shared_ptr<CS>> records;
  records.reserve(found->size());
  for (const auto& [id, sc] : *found) records.push_back(finish(std::move(sc->cs)));
  return records;
}

Result<Monitor::scrapeMap> Monitor::getCSList(const Context& ctx) {
  Result<promext::QueryResult> res = prom->Query(ctx, kDiscoveryQuery);
  if (!res) return Fail(Wrap(res.error(), "promext.API.Query"));
  if (!res->warnings.empty()) {
    log.Warnf(
        "Prometheus query 'cluster_csd_disk_info' completed with warnings, results might be "
        "incomplete: {}",
        listText(res->warnings));
  }
  if (res->type != promext::ValueType::kVector) {
    return Fail(
        Errorf("unexpected Prometheus query 'cluster_csd_disk_info' result, expected {}, got {}",
               strconv::Quote("vector"), strconv::Quote(promext::TypeName(res->type))));
  }

  scrapeMap scrapes;
  for (const promext::Sample& s : res->vector) {
    const std::string_view csidText = s.Get("csid");
    Result<int64_t> id = parseInt64(csidText);
    if (!id) {
      log.WithFields({{"csid", csidText}, {"error", id.error()}}).Warn("failed to parse CS id");
      continue;
    }
    const std::string_view nodeText = s.Get("node");
    Result<uuid::UUID> node = uuid::Parse(nodeText);
    if (!node) {
      log.WithFields({{"csid", csidText}, {"error", node.error()}})
          .Warnf("failed to parse node ID: {}", nodeText);
      continue;
    }
    std::unique_ptr<scrape>& sc = scrapes[*id];
    if (sc == nullptr) {
      sc = std::make_unique<scrape>();
      sc->cs = newCS(*id);
    }
    sc->cs.NodeID = *node;
    sc->cs.NodeName.assign(s.Get("instance"));
    sc->cs.Devices.emplace_back(s.Get("device"));
  }
  // The lists are complete; the disk index will point into them.
  for (auto& [id, sc] : scrapes) sc->cs.Devices.shrink_to_fit();
  return scrapes;
}

std::shared_ptr<events::Matcher> MatchCSID(int64_t id) {
  return std::make_shared<events::MatcherFunc>([id](const events::Event& ev) {
    const auto* cs = ev.As<std::shared_ptr<const CS>>();
    return cs != nullptr && *cs != nullptr && (*cs)->ID == id;
  });
}

std::shared_ptr<events::Matcher> MatchNodeID(const uuid::UUID& node) {
  return std::make_shared<events::MatcherFunc>([node](const events::Event& ev) {
    const auto* cs = ev.As<std::shared_ptr<const CS>>();
    return cs != nullptr && *cs != nullptr && (*cs)->NodeID == node;
  });
}

}  // namespace diskmon::monitor
