/*
 * Runs a Monitor against a scripted Prometheus, a fake clock and a hand-fed configuration watcher,
 * and checks the queries it sends, the records it stores and publishes, its log and its health
 * metrics. A typical test sets the answers, calls Start, publishes an interval with Configure,
 * then moves the clock and waits for the scrape-end hook before it looks at results. That order
 * matters because Run and its scrapes work on other threads: an answer set late may miss its
 * scrape, and a clock moved before the next timer is armed shifts the schedule. Near the end, the
 * tests pin query texts, fallbacks and slow-query periods.
 */
#include "pkg/monitor/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/events/matchers/matchers.h"
#include "pkg/monitor/monitortest/fake_api.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/promext/client.h"
#include "pkg/promext/config.h"
#include "pkg/promext/promtest/fake_prometheus.h"

namespace diskmon::monitor {
namespace {

using namespace std::chrono_literals;
using promext::promtest::MatrixJSON;
using promext::promtest::SampleSpec;
using promext::promtest::VectorJSON;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The fake API files answers, errors, blocks and counts under the exact query text, so this
// constant has to equal what discovery sends.
constexpr char kDiscovery[] = "cluster_csd_disk_info";
// Has to be a well-formed UUID in the form NodeID.String() prints: tests dereference uuid::Parse
// of it unchecked and compare the printed form and the log text with it.
constexpr char kNode1[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr char kNode2[] = "00000000-0000-0000-0000-0000000000b2";

// Registers the queriers once for the whole process, before any test runs, because
// RegisteredQueriers() is shared by all Monitors here. An initializer cannot fail a test, so the
// result is kept and SetUp asserts on it.
const Error kRegistered = RegisterQueriers();

// A configuration watcher the test feeds by hand. Publish applies the
// subscriber's matcher, as the real queue's filter does, and hands the
// event over only when the Monitor's Run task takes it.
class FakeConfigWatcher final : public watch::Watcher {
 public:
  // The default Error is empty and tests false, so subscribing works; a filled one makes Watch
  // fail with it, which is how a test reaches Run's early return.
  explicit FakeConfigWatcher(Error fail = {}) : fail_(std::move(fail)) {}

  // Keeps the matcher of the latest subscriber and wakes a Publish that waits for one. The context
  // is ignored and the stream is not closed when it ends, so Run has to notice the end of its
  // context by itself.
  Result<Chan<events::Event>> Watch(const Context&,
                                    std::shared_ptr<events::Matcher> matcher) override {
    if (fail_) return Fail(fail_);
    std::lock_guard lock(mu_);
    matcher_ = std::move(matcher);
    subscribed_.notify_all();
    return stream_;
  }

  // True when Run took the configuration or the matcher dropped it.
  bool Publish(Duration interval) {
    promext::Config cfg;
    cfg.Global.ScrapeInterval = interval;
    events::Event ev = events::Event::Make(cfg);
    std::shared_ptr<events::Matcher> m;
    {
      // Start returns before the Run thread has subscribed, so the first Publish may have to wait
      // here. The lock is dropped at the end of this block, since the send below can block for
      // seconds and must not hold up Watch.
      std::unique_lock lock(mu_);
      subscribed_.wait_for(lock, 10s, [&] { return matcher_ != nullptr; });
      m = matcher_;
    }
    if (m == nullptr) return false;
    // A configuration the matcher drops counts as delivered, so publishing 30s twice succeeds both
    // times although Run sees one event.
    if (!m->Match(ev)) return true;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    // Select gives the index of the case that went through, so 0 means the event was taken. The
    // channel has no buffer: the send completes only with a receiver, and the 10 s limit is what
    // ends it when Run is gone.
    const bool taken = Select(Send(stream_, ev), Recv(ctx.Done())) == 0;
    cancel();
    return taken;
  }

 private:
  const Error fail_;
  const Chan<events::Event> stream_{0};
  std::mutex mu_;
  std::condition_variable subscribed_;
  std::shared_ptr<events::Matcher> matcher_;  // guarded by mu_
};

// Sorts the ids because the Monitor hands out records in no particular order; callers can then
// compare with ElementsAre.
std::vector<int64_t> ids(const std::vector<std::shared_ptr<const CS>>& cses) {
  std::vector<int64_t> out;
  for (const auto& cs : cses) out.push_back(cs->ID);
  std::sort(out.begin(), out.end());
  return out;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa". Log() holds everything since the fixture was set up, so the counts are totals
// and not per scrape.
size_t countOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Holds one Monitor, the thread that runs it and the fakes around it. Tests may replace the fakes
// or set mon_options_ up to the call of Start, which hands them to the Monitor; later replacements
// do not reach it.
class MonitorTest : public ::testing::Test {
 protected:
  // The level is trace because tests look for debug and trace lines as well, and the formatter is
  // told never to write for a terminal so that lines can be matched as plain key=value text.
  void SetUp() override {
    ASSERT_FALSE(kRegistered) << kRegistered.Text();
    logger_ = log::Logger(log::Options{
        .level = log::Level::kTrace,
        .formatter = std::make_shared<log::TextFormatter>(log::TerminalMode::kNever),
        .output = out_,
    });
  }

  // Run has to end before the members are destroyed: runner_ joins its thread in its destructor,
  // and without the cancel in Stop that join would wait forever.
  void TearDown() override { Stop(); }

  // Runs a Monitor that asks api, the in-memory fake unless given.
  void Start(std::shared_ptr<promext::API> api = nullptr) {
    if (api == nullptr) api = prom_;
    Result<std::unique_ptr<Monitor>> m = New(logger_.WithField("subsys", "monitor"), std::move(api),
                                             watcher_, registry_.get(), mon_options_);
    ASSERT_TRUE(m.has_value());
    mon_ = std::move(*m);
    // The hook captures a copy of the channel handle, which shares the queue with scraped_, and
    // not the fixture itself. TrySend keeps a scrape task from blocking when a test reads too
    // little; the 65th unread result fails the test instead.
    mon_->SetHookForTest([scraped = scraped_](int processed) {
      if (!scraped.TrySend(processed)) ADD_FAILURE() << "more scrapes ended than the test reads";
    });
    // The fake clock travels in the context, so the Monitor's timers and time stamps follow
    // clock_->Advance. Time limits made from Context::Background() in the helpers still run on
    // real time.
    auto [ctx, cancel] = WithCancel(WithClock(Context::Background(), clock_));
    ctx_ = ctx;
    cancel_ = cancel;
    // runErr_ is written on this thread without a lock, so a test may read it only after runner_
    // has been joined.
    runner_ = std::jthread([this] { runErr_ = mon_->Run(ctx_); });
  }

  // Cancels Run and waits for it.
  void Stop() {
    // Works before Start, when cancel_ is still empty, and again after an earlier Stop or a join
    // made by the test itself, so TearDown can call it in every case.
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }

  std::vector<std::shared_ptr<const CS>> Get(std::shared_ptr<events::Matcher> m = nullptr) {
    // Uses a context without an end: the call returns once the Run task has served the request or
    // Run has ended. A returned Get also shows that the Run task has come round to its requests,
    // and many tests call it for that alone.
    auto got = mon_->GetCSes(Context::Background(), std::move(m));
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got.value_or(std::vector<std::shared_ptr<const CS>>{});
  }

  // The number of records the next scrape to end handed over, as the
  // Monitor's hook tells it; none when no scrape ends within 10 s.
  std::optional<int> NextScrapeEnd() {
    int processed = 0;
    auto [limit, cancel] = WithTimeout(Context::Background(), 10s);
    const bool got = Select(Recv(scraped_, &processed), Recv(limit.Done())) == 0;
    cancel();
    if (!got) return std::nullopt;
    // Counted here so that NextScrapeEnd and WaitScrapes can be mixed in one test: WaitScrapes
    // sees every end that was read, whoever read it.
    ++ended_;
    return processed;
  }

  // Waits until n scrapes have ended in all; false when one takes more than
  // 10 s. A test that expects the next expiry to start a scrape must not
  // leave two of them present.
  bool WaitScrapes(size_t n) {
    // n is the total since Start, not a number of further scrapes: after WaitScrapes(1),
    // WaitScrapes(2) reads one more result, and a total already reached returns at once.
    while (ended_ < n) {
      if (!NextScrapeEnd()) return false;
    }
    return true;
  }

  // Publishes an interval and waits until the Run task has taken it and
  // turned its loop (re-arming the timer) by sending it a request.
  void Configure(Duration interval) {
    // Publish returns when Run has received the event, which is before Run has acted on it; the
    // Get that follows is what closes that gap. A failed assertion leaves only this helper, and
    // the calling test goes on.
    ASSERT_TRUE(watcher_->Publish(interval));
    Get();
  }

  std::string Log() const { return out_->Contents(); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<monitortest::FakeAPI> prom_ = std::make_shared<monitortest::FakeAPI>();
  std::shared_ptr<FakeConfigWatcher> watcher_ = std::make_shared<FakeConfigWatcher>();
  std::shared_ptr<io::StringWriter> out_ = std::make_shared<io::StringWriter>();
  std::shared_ptr<metrics::Registry> registry_ = std::make_shared<metrics::Registry>();
  QueryOptions mon_options_;  // for the Monitor of Start
  // What the hook tells of each scrape that ended, in order; the hook may be
  // called while mon_ is destroyed.
  const Chan<int> scraped_{64};
  size_t ended_ = 0;  // scrapes read from scraped_
  log::Logger logger_;
  std::unique_ptr<Monitor> mon_;
  Context ctx_ = Context::Background();
  // Empty until Start has run, which Stop checks for.
  CancelFunc cancel_;
  // Declared after mon_ and therefore destroyed, and joined, before the Monitor that its thread
  // uses.
  std::jthread runner_;
  Error runErr_;
};

// Without an interval there is no timer to fire, so an hour on the clock changes nothing. The
// second Get gives the Run task a turn after the jump, in which a wrongly armed timer would have
// shown.
TEST_F(MonitorTest, NoConfigurationNoScrape) {
  Start();
  EXPECT_TRUE(Get().empty());
  clock_->Advance(1h);
  EXPECT_TRUE(Get().empty());
  EXPECT_TRUE(prom_->Queries().empty());
  EXPECT_EQ(clock_->PendingTimers(), 0);
}

// With a 30 s interval the scrapes are due at 0 s, 15 s and 30 s. The loop covers seconds 1 to 14
// with a request in each; the single step after it reaches 15 s and brings the second scrape.
TEST_F(MonitorTest, FirstConfigurationScrapesAtOnceThenEveryHalfInterval) {
  Start();
  Configure(30s);
  ASSERT_TRUE(WaitScrapes(1));
  EXPECT_THAT(Log(), HasSubstr("level=info msg=\"got new Prometheus scrape interval: 30s\""));

  // Requests every second do not move the schedule.
  for (int i = 0; i < 14; ++i) {
    // The timer has to exist before the clock moves, because Advance can only fire what is already
    // armed. The Run task arms it on its own thread, so each Advance in these tests that should
    // lead to a scrape waits for it first.
    ASSERT_TRUE(clock_->WaitForTimers(1));
    clock_->Advance(1s);
    // Each request makes the Run loop turn once. A loop that started a new 15 s countdown at every
    // turn would still be waiting at second 15, and WaitScrapes(2) below would time out.
    Get();
  }
  EXPECT_EQ(prom_->Count(kDiscovery), 1u);
  clock_->Advance(1s);
  ASSERT_TRUE(WaitScrapes(2));
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(15s);
  ASSERT_TRUE(WaitScrapes(3));
}

// The repeated 30 s arrives at 10 s. The next scrape still comes at 10 + 4 + 1 = 15 s; had the
// repeat restarted the countdown, it would come at 25 s. One log line shows that Run saw one
// configuration.
TEST_F(MonitorTest, SameConfigurationAgainChangesNothing) {
  Start();
  Configure(30s);
  ASSERT_TRUE(WaitScrapes(1));
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(10s);
  Configure(30s);  // dropped by the subscription's matcher
  clock_->Advance(4s);
  Get();
  EXPECT_EQ(prom_->Count(kDiscovery), 1u);
  clock_->Advance(1s);
  ASSERT_TRUE(WaitScrapes(2));
  EXPECT_EQ(countOf(Log(), "got new Prometheus scrape interval"), 1u);
}

// The countdown was armed at 0 s, and half of 60 s is 30 s, so a change at 10 s leaves 20 s to
// wait: nothing at 29 s, a scrape at 30 s. From there the full half interval applies, hence 29 s
// and 1 s again.
TEST_F(MonitorTest, LongerIntervalCountsFromTheLastArming) {
  Start();
  Configure(30s);
  ASSERT_TRUE(WaitScrapes(1));
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(10s);
  Configure(60s);
  EXPECT_THAT(Log(), HasSubstr("got new Prometheus scrape interval: 1m0s"));

  clock_->Advance(19s);
  Get();
  EXPECT_EQ(prom_->Count(kDiscovery), 1u) << "due 20 s after the change, not at 15 s or 30 s";
  clock_->Advance(1s);
  ASSERT_TRUE(WaitScrapes(2));

  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(29s);
  Get();
  EXPECT_EQ(prom_->Count(kDiscovery), 2u);
  clock_->Advance(1s);
  ASSERT_TRUE(WaitScrapes(3));
}

// Half of the new 10 s interval is 5 s after the arming at 0 s, a moment already gone at 10 s, so
// the scrape starts without the clock moving. The one after it is due 5 s later, checked as 4 s
// and then 1 s.
TEST_F(MonitorTest, ShorterIntervalWhosePointHasPassedScrapesAtOnce) {
  Start();
  Configure(30s);
  ASSERT_TRUE(WaitScrapes(1));
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(10s);
  Configure(10s);
  ASSERT_TRUE(WaitScrapes(2));
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(4s);
  Get();
  EXPECT_EQ(prom_->Count(kDiscovery), 2u);
  clock_->Advance(1s);
  ASSERT_TRUE(WaitScrapes(3));
}

// Covers a zero interval both as the first configuration and in the middle of a countdown. In each
// case no timer stays armed, and the next usable interval scrapes at once.
TEST_F(MonitorTest, ZeroIntervalPausesScrapes) {
  Start();
  Configure(0s);
  EXPECT_THAT(Log(), HasSubstr("level=info msg=\"got new Prometheus scrape interval: 0s\""));
  EXPECT_THAT(Log(), HasSubstr("level=warning msg=\"Prometheus scrape interval is zero, scrapes "
                               "paused until it is set\""));
  clock_->Advance(1h);
  Get();
  EXPECT_EQ(prom_->Count(kDiscovery), 0u);
  EXPECT_EQ(clock_->PendingTimers(), 0);

  Configure(30s);
  ASSERT_TRUE(WaitScrapes(1));
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(5s);
  Configure(0s);
  EXPECT_EQ(clock_->PendingTimers(), 0) << "the countdown is stopped";
  clock_->Advance(1h);
  Get();
  EXPECT_EQ(prom_->Count(kDiscovery), 1u);
  // The last arming was at the first scrape, more than an hour ago, so its 15 s have long passed
  // and the scrape is due immediately.
  Configure(30s);
  ASSERT_TRUE(WaitScrapes(2));
}

// Expiries and interval changes that meet. One CS is discovered, so every
// scrape publishes one record stamped with the (fake) time it was stored.
class MonitorTimerTest : public MonitorTest {
 protected:
  void SetUp() override {
    // The base SetUp makes the logger that Start needs, so it has to run first. The discovery
    // answer is set before Start, and the subscription to records is made before any interval is
    // published, so that the first scrape's record is not missed.
    MonitorTest::SetUp();
    prom_->SetAnswer(
        kDiscovery,
        VectorJSON(
            {{{{"csid", "1"}, {"node", kNode1}, {"instance", "n1"}, {"device", "sda"}}, "1"}}));
    Start();
    auto stream = mon_->Watch(ctx_, events::matchers::All());
    ASSERT_TRUE(stream.has_value());
    stream_ = *stream;
  }

  // The time the next published record was stored; none within 10 s.
  std::optional<TimePoint> NextScrape() {
    // One CS means one event per scrape, so each call consumes exactly one scrape. A test has to
    // read them in order: a record left unread would be returned by the next call in place of the
    // later one.
    events::Event ev;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    const int got = Select(Recv(stream_, &ev), Recv(ctx.Done()));
    cancel();
    if (got != 0) return std::nullopt;
    const auto* cs = ev.As<std::shared_ptr<const CS>>();
    if (cs == nullptr) return std::nullopt;
    return (*cs)->LastScrape.instant;
  }

  // Holds the Run task inside a GetCSes lookup until the returned function
  // is called (which waits for the lookup to end), so that what arrives
  // meanwhile is ready at once when the task comes back to its wait.
  std::function<void()> HoldRun() {
    // The buffer of one lets the matcher announce itself without waiting for a reader. The matcher
    // is called per stored record, so HoldRun needs at least one scrape to have been stored; with
    // an empty store nothing would enter it and the wait below would not end.
    const Chan<Unit> entered(1);
    const Chan<Unit> release(0);
    // Held through a shared_ptr because the returned std::function must be copyable and a jthread
    // can only be moved.
    auto holding = std::make_shared<std::jthread>([this, entered, release] {
      auto m = std::make_shared<events::MatcherFunc>([entered, release](const events::Event&) {
        entered.TrySend(Unit{});
        release.Recv();
        return false;
      });
      EXPECT_TRUE(mon_->GetCSes(Context::Background(), m).has_value());
    });
    EXPECT_TRUE(entered.Recv().has_value());
    return [release, holding] {
      // Closing, unlike sending one unit, releases every later Recv as well, so the matcher cannot
      // block again on a further record.
      release.Close();
      holding->join();
    };
  }

  Chan<events::Event> stream_{0};
};

// The expiry at t0+15 s scrapes and arms a new countdown from that moment. The 60 s interval then
// makes the next scrape due at 15 + 30 = 45 s, and not at 30 s as a count from the first arming
// would give. The three scrapes are at 0, 15 and 45 s.
TEST_F(MonitorTimerTest, IntervalChangeAfterAnExpiryAtTheSameInstant) {
  const TimePoint t0 = clock_->Now();
  Configure(30s);
  EXPECT_EQ(NextScrape(), t0);
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(15s);
  EXPECT_EQ(NextScrape(), t0 + 15s);
  ASSERT_TRUE(clock_->WaitForTimers(1));  // re-armed by the expiry
  Configure(60s);                         // at t0+15 s: a whole new half interval
  EXPECT_EQ(clock_->NextDeadline(), t0 + 45s);
  clock_->Advance(30s);
  EXPECT_EQ(NextScrape(), t0 + 45s);
  EXPECT_EQ(prom_->Count(kDiscovery), 3u);
}

// The expiry and the new interval are both waiting when the Run task looks:
// it may take either first. Taken first, the interval change voids the
// expiry; taken second, it re-times the countdown the expiry armed. Either
// way, no scrape comes of the voided expiry and the schedule is one of the two.
TEST_F(MonitorTimerTest, IntervalChangeAndExpiryReadyTogether) {
  const TimePoint t0 = clock_->Now();
  Configure(30s);
  EXPECT_EQ(NextScrape(), t0);
  ASSERT_TRUE(clock_->WaitForTimers(1));

  std::function<void()> release = HoldRun();
  clock_->Advance(15s);  // the expiry waits in the timer's channel
  // Publish blocks until Run takes the event, and Run is held, so it needs a thread of its own.
  // Whether it has reached its send by the time of release is left open; the checks below accept
  // both orders.
  std::jthread publisher([this] { EXPECT_TRUE(watcher_->Publish(60s)); });
  release();
  publisher.join();
  Get();  // the change has been handled
  ASSERT_TRUE(clock_->WaitForTimers(1));

  // t0+30 s means the change was taken first: 30 s from the arming at t0, with the expiry at 15 s
  // void. t0+45 s means the expiry was taken first and armed anew at 15 s.
  const std::optional<TimePoint> due = clock_->NextDeadline();
  ASSERT_TRUE(due == t0 + 30s || due == t0 + 45s);
  if (due == t0 + 45s) {
    // The expiry came first and scraped; the change counts from its arming.
    EXPECT_EQ(NextScrape(), t0 + 15s);
  }
  // The clock stands at t0+15 s, so this moves it by 15 s or by 30 s, exactly to the due moment.
  clock_->Advance(*due - clock_->Now());
  EXPECT_EQ(NextScrape(), *due) << "no scrape of a voided expiry came in between";
  ASSERT_TRUE(clock_->WaitForTimers(1));
  EXPECT_EQ(clock_->NextDeadline(), *due + 30s);
  // Scrapes at 0 and 30 s in the first case, at 0, 15 and 45 s in the second.
  EXPECT_EQ(prom_->Count(kDiscovery), due == t0 + 30s ? 2u : 3u);
}

// A zero interval that meets an expiry stops the countdown whichever comes
// first, and reads no period that is not there.
TEST_F(MonitorTimerTest, ZeroIntervalAndExpiryReadyTogether) {
  const TimePoint t0 = clock_->Now();
  Configure(30s);
  EXPECT_EQ(NextScrape(), t0);
  ASSERT_TRUE(clock_->WaitForTimers(1));

  // Holding the Run task lets the expiry and the zero interval pile up, so that either may be
  // taken first when it returns to its wait.
  std::function<void()> release = HoldRun();
  clock_->Advance(15s);
  std::jthread publisher([this] { EXPECT_TRUE(watcher_->Publish(0s)); });
  release();
  publisher.join();
  Get();
  EXPECT_EQ(clock_->PendingTimers(), 0) << "scrapes are paused";
  clock_->Advance(1h);
  Get();
  EXPECT_EQ(clock_->PendingTimers(), 0);

  Configure(30s);  // long past the last arming: at once, then every 15 s
  ASSERT_TRUE(clock_->WaitForTimers(1));
  // The clock is at t0 + 15 s + 1 h when scraping resumes, and the new countdown adds 15 s to
  // that.
  EXPECT_EQ(clock_->NextDeadline(), t0 + 30s + 1h);
  // Two scrapes before the pause when the expiry was taken first.
  ASSERT_TRUE(prom_->WaitForCount(kDiscovery, 2));
  // The scrapes at t0 and at the resumption make two; an expiry taken before the zero interval
  // adds a third. More would mean that the pause let one through.
  EXPECT_LE(prom_->Count(kDiscovery), 3u);
}

// Blocking discovery keeps the first scrape working. The expiry at 15 s starts a second task that
// waits for the first and so sends no query; the one at 30 s finds both present and is dropped
// with a debug line.
TEST_F(MonitorTest, ExpiryWithTwoScrapesPresentIsDropped) {
  prom_->Block(kDiscovery);
  Start();
  Configure(30s);
  ASSERT_TRUE(prom_->WaitForCount(kDiscovery, 1));  // the first scrape works
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(15s);  // the second waits for the first
  ASSERT_TRUE(clock_->WaitForTimers(1));
  EXPECT_THAT(Log(), Not(HasSubstr("too many scrape requests")));
  // The timer armed after this step tells that Run has handled the expiry, so the log can be read
  // without waiting for a scrape that will not come.
  clock_->Advance(15s);
  ASSERT_TRUE(clock_->WaitForTimers(1));
  EXPECT_THAT(Log(), HasSubstr("level=debug msg=\"too many scrape requests, ignoring this one\""));

  prom_->Release(kDiscovery);
  // Only two ends arrive, because a dropped expiry starts no task and so calls no hook. Both
  // places are free afterwards, which the next expiry needs.
  ASSERT_TRUE(WaitScrapes(2));
  EXPECT_EQ(prom_->Count(kDiscovery), 2u) << "the dropped expiry started nothing";
  EXPECT_EQ(countOf(Log(), "staring scrape loop"), 2u);

  // With both gone, the next expiry scrapes again.
  clock_->Advance(15s);
  ASSERT_TRUE(prom_->WaitForCount(kDiscovery, 3));
}

// Three scrapes in a row: two CSes appear, CS 2 leaves, CS 2 comes back. The samples of CS 1 stand
// on both sides of that of CS 2, so its two disks have to be collected by id and not by
// neighbouring samples.
TEST_F(MonitorTest, DiscoveryRemovalAndStore) {
  const std::string both = VectorJSON({
      {{{"csid", "1"}, {"node", kNode1}, {"instance", "n1"}, {"device", "sda"}}, "1"},
      {{{"csid", "2"}, {"node", kNode2}, {"instance", "n2"}, {"device", "sdc"}}, "1"},
      {{{"csid", "1"}, {"node", kNode1}, {"instance", "n1"}, {"device", "sdb"}}, "1"},
  });
  const std::string one = VectorJSON({
      {{{"csid", "1"}, {"node", kNode1}, {"instance", "n1"}, {"device", "sda"}}, "1"},
  });
  prom_->SetAnswer(kDiscovery, both);
  Start();
  auto stream = mon_->Watch(ctx_, events::matchers::All());
  ASSERT_TRUE(stream.has_value());
  auto next = [&]() -> std::shared_ptr<const CS> {
    events::Event ev;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    const int got = Select(Recv(*stream, &ev), Recv(ctx.Done()));
    cancel();
    if (got != 0) return nullptr;
    const auto* cs = ev.As<std::shared_ptr<const CS>>();
    return cs != nullptr ? *cs : nullptr;
  };

  const TimePoint first = clock_->Now();
  Configure(30s);
  // A set, because the order of the records within a batch is not fixed; the size check through
  // equality also catches one CS being published twice.
  std::set<int64_t> published;
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<const CS> cs = next();
    ASSERT_NE(cs, nullptr);
    published.insert(cs->ID);
    EXPECT_EQ(cs->LastScrape.instant, first);
    EXPECT_EQ(cs->LastScrape.utcOffset, LocalTime(first).utcOffset);
    if (cs->ID == 1) {
      EXPECT_THAT(cs->Devices, ElementsAre("sda", "sdb"));
      EXPECT_EQ(cs->NodeName, "n1");
      EXPECT_EQ(cs->NodeID.String(), kNode1);
    }
  }
  EXPECT_EQ(published, (std::set<int64_t>{1, 2}));
  EXPECT_THAT(Log(), HasSubstr("level=info msg=\"discovered new CS\" csid=1 devices=\"[sda sdb]\" "
                               "node_id=6ba7b810-9dad-11d1-80b4-00c04fd430c8 node_name=n1"));
  EXPECT_EQ(countOf(Log(), "discovered new CS"), 2u);
  std::vector<std::shared_ptr<const CS>> stored = Get();
  EXPECT_THAT(ids(stored), ElementsAre(1, 2));
  // The whole store as one list: the same list until the store changes.
  auto all = mon_->AllCSes(Context::Background());
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(ids(**all), ElementsAre(1, 2));
  // Compares the shared pointers and not the contents: an unchanged store has to hand out the very
  // same list.
  EXPECT_EQ(mon_->AllCSes(Context::Background()).value(), *all);
  EXPECT_TRUE(mon_->Changes().TryRecv()) << "the store changed";
  EXPECT_FALSE(mon_->Changes().TryRecv()) << "one notice for one change";

  prom_->SetAnswer(kDiscovery, one);
  // The first scrape has to be over before the clock moves, so that the next expiry finds room for
  // its task and works with the new discovery answer.
  ASSERT_TRUE(WaitScrapes(1));
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(15s);
  std::shared_ptr<const CS> again = next();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->ID, 1);
  EXPECT_EQ(again->LastScrape.instant, first + 15s);
  EXPECT_THAT(Log(), HasSubstr("level=info msg=\"removing deleted CS\" csid=2"));
  EXPECT_EQ(countOf(Log(), "removing deleted CS"), 1u);
  EXPECT_EQ(countOf(Log(), "discovered new CS"), 2u) << "CS 1 is not new";
  stored = Get();
  ASSERT_THAT(ids(stored), ElementsAre(1));
  // Pointer equality again: readers of the stream and of the store share one record, with no copy
  // in between.
  EXPECT_EQ(stored[0], again) << "the stored record is the published one";
  auto allAgain = mon_->AllCSes(Context::Background());
  ASSERT_TRUE(allAgain.has_value());
  EXPECT_NE(*allAgain, *all) << "a scrape changed the store";
  EXPECT_TRUE(mon_->Changes().TryRecv()) << "the notices of a removal and a store do not pile up";
  EXPECT_FALSE(mon_->Changes().TryRecv());
  ASSERT_THAT(ids(**allAgain), ElementsAre(1));
  EXPECT_EQ((*allAgain)->front(), again);
  EXPECT_THAT(ids(**all), ElementsAre(1, 2)) << "a list given out never changes";

  // CS 2 was dropped from the store in the scrape before, so it is logged as new a second time:
  // two lines from the first scrape plus this one make three.
  prom_->SetAnswer(kDiscovery, both);
  ASSERT_TRUE(WaitScrapes(2));
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(15s);
  ASSERT_NE(next(), nullptr);
  ASSERT_NE(next(), nullptr);
  EXPECT_EQ(countOf(Log(), "discovered new CS"), 3u) << "CS 2 came back";
  EXPECT_EQ(countOf(Log(), "removing deleted CS"), 1u);
}

// A scrape that cannot discover must not be taken for one that found no CSes, or a Prometheus
// outage would empty the store. Both ways to fail are tried: the query itself fails, or it answers
// with a matrix in place of a vector.
TEST_F(MonitorTest, FailedDiscoveryKeepsTheStore) {
  struct Case {
    std::string title;
    std::string body;  // empty: the query fails
    std::string wantLog;
  };
  const Case cases[] = {
      {"query failure", "",
       "level=warning msg=\"failed to get a list of available CSes\" error=\"promext.API.Query: "
       "connection refused\""},
      {"not a vector", MatrixJSON({{{{"csid", "1"}}, "1"}}),
       "level=warning msg=\"failed to get a list of available CSes\" error=\"unexpected "
       "Prometheus query 'cluster_csd_disk_info' result, expected \\\"vector\\\", got "
       "\\\"matrix\\\"\""},
  };
  prom_->SetAnswer(kDiscovery,
                   VectorJSON({{{{"csid", "1"}, {"node", kNode1}, {"device", "sda"}}, "1"}}));
  Start();
  Configure(30s);
  // Puts CS 1 into the store first, so that there is something for the failing scrapes to lose.
  ASSERT_EQ(NextScrapeEnd(), 1);
  for (const Case& c : cases) {
    if (c.body.empty()) {
      prom_->SetError(kDiscovery, Error::New("connection refused"));
    } else {
      prom_->SetAnswer(kDiscovery, c.body);
    }
    ASSERT_TRUE(clock_->WaitForTimers(1));
    clock_->Advance(15s);
    ASSERT_EQ(NextScrapeEnd(), 0) << c.title;
    EXPECT_THAT(Log(), HasSubstr(c.wantLog)) << c.title;
    // The duration is 0s because the fake clock stands still while a scrape works.
    EXPECT_THAT(Log(), HasSubstr("scrape loop finished in 0s, processed 0 CSes")) << c.title;
    EXPECT_THAT(ids(Get()), ElementsAre(1)) << c.title;
  }
  EXPECT_EQ(prom_->Count("master:mdsd_cs_status == 1"), 1u) << "failed scrapes run no querier";
}

// One bad sample costs only itself: CS "x1" has no numeric id, CS 3 has a node that is no UUID (8
// characters, as the error says), and CS 4 is kept. The second argument of VectorJSON adds
// Prometheus warnings, which are logged while the samples are still used.
TEST_F(MonitorTest, BadDiscoverySamplesAreSkipped) {
  prom_->SetAnswer(kDiscovery,
                   VectorJSON(
                       {
                           {{{"csid", "x1"}, {"node", kNode1}, {"device", "sda"}}, "1"},
                           {{{"csid", "3"}, {"node", "bad-node"}, {"device", "sda"}}, "1"},
                           {{{"csid", "4"}, {"node", kNode2}, {"device", "sdd"}}, "1"},
                       },
                       {"w1", "w2"}));
  Start();
  Configure(30s);
  ASSERT_TRUE(WaitScrapes(1));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("level=warning msg=\"Prometheus query 'cluster_csd_disk_info' "
                             "completed with warnings, results might be incomplete: [w1 w2]\""));
  EXPECT_THAT(log, HasSubstr("level=warning msg=\"failed to parse CS id\" csid=x1 "
                             "error=\"parsing \\\"x1\\\": invalid syntax\""));
  EXPECT_THAT(log, HasSubstr("level=warning msg=\"failed to parse node ID: bad-node\" csid=3 "
                             "error=\"invalid UUID length: 8\""));
  EXPECT_THAT(ids(Get()), ElementsAre(4));
}

TEST_F(MonitorTest, OneScrapeSendsDiscoveryAndNineteenQueries) {
  prom_->SetAnswer(kDiscovery,
                   VectorJSON({{{{"csid", "1"}, {"node", kNode1}, {"device", "sda"}}, "1"}}));
  Start();
  Configure(30s);
  ASSERT_TRUE(WaitScrapes(1));
  std::vector<std::string> queries = prom_->Queries();
  ASSERT_EQ(queries.size(), 20u);
  // Discovery has to come first, since the queriers fill the records it makes. The other 19 run on
  // several workers in no fixed order and are therefore compared as a set.
  EXPECT_EQ(queries[0], kDiscovery);
  std::set<std::string> rest(queries.begin() + 1, queries.end());
  std::set<std::string> want;
  // Takes the expected texts from the queriers themselves: each is run alone against its own fake,
  // with a callback that stores nothing, and its first query is read back. The count of 19 also
  // shows that no two queriers send the same text.
  for (const namedQuerier& q : RegisteredQueriers()) {
    monitortest::FakeAPI single;
    q.querier->Query(Context::Background(), logger_, single,
                     [](int64_t, const uuid::UUID&, std::string_view, const StoreFn&) {});
    want.insert(single.Queries().at(0));
  }
  EXPECT_EQ(rest, want);
  EXPECT_EQ(rest.size(), 19u);
  EXPECT_TRUE(rest.contains("avg_over_time(csd_io_op_time_seconds[15m:])"));
}

// Samples find their record in one of two ways. Those with a csid go by that id: 1025 is known, 99
// was not discovered and is ignored. Those with a node and a disk go to the CS that has that disk
// on that node, so "sdb" on the first node reaches CS 1025 and on the second CS 7, while "sdz"
// reaches none.
TEST_F(MonitorTest, SamplesAreRoutedIntoTheRecords) {
  prom_->SetAnswer(kDiscovery, VectorJSON({
                                   {{{"csid", "1025"}, {"node", kNode1}, {"device", "sda"}}, "1"},
                                   {{{"csid", "1025"}, {"node", kNode1}, {"device", "sdb"}}, "1"},
                                   {{{"csid", "7"}, {"node", kNode2}, {"device", "sdb"}}, "1"},
                               }));
  prom_->SetAnswer("diskmon_cs_disk_health",
                   VectorJSON({{{{"csid", "1025"}, {"device", "sda"}, {"node", "junk"}}, "0.5"},
                               {{{"csid", "99"}, {"device", "sda"}}, "0.5"}}));
  // The disk label comes with and without the "/dev/" prefix; both have to meet the device name
  // "sdb" from discovery.
  prom_->SetAnswer("smart_device_smart_healthy",
                   VectorJSON({{{{"node", kNode1}, {"disk", "/dev/sdb"}}, "1"},
                               {{{"node", kNode2}, {"disk", "sdb"}}, "0"},
                               {{{"node", kNode2}, {"disk", "/dev/sdz"}}, "1"},
                               {{{"node", "bad"}, {"disk", "/dev/sdb"}}, "1"}}));
  prom_->SetAnswer("master:mdsd_cs_status == 1",
                   VectorJSON({{{{"csid", "7"}, {"status", "active"}}, "1"},
                               {{{"csid", "12a"}, {"status", "active"}}, "1"}}));
  Start();
  Configure(30s);
  ASSERT_EQ(NextScrapeEnd(), 2);

  std::vector<std::shared_ptr<const CS>> got = Get(MatchCSID(1025));
  ASSERT_EQ(got.size(), 1u);
  const CS& big = *got[0];
  // CS 1025 got only disk values, so its own metrics stay empty; the status sample belongs to CS
  // 7.
  EXPECT_TRUE(big.Metrics.empty());
  ASSERT_EQ(big.DevicesMetrics.size(), 2u);
  EXPECT_EQ(FloatValue(*big.DevicesMetrics.Find("sda")->Find("disk_health")), 0.5);
  EXPECT_EQ(big.DevicesMetrics.Find("sda")->size(), 1u);
  EXPECT_EQ(FloatValue(*big.DevicesMetrics.Find("sdb")->Find("smart_device_healthy")), 1);

  got = Get(MatchCSID(7));
  ASSERT_EQ(got.size(), 1u);
  const CS& small = *got[0];
  EXPECT_EQ(StringValue(*small.Metrics.Find("cs_status")), "active");
  ASSERT_EQ(small.DevicesMetrics.size(), 1u);
  EXPECT_EQ(FloatValue(*small.DevicesMetrics.Find("sdb")->Find("smart_device_healthy")), 0);

  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("msg=\"failed to parse 'csid' value \\\"12a\\\"\""));
  EXPECT_THAT(log, HasSubstr("msg=\"failed to parse 'node' value \\\"bad\\\"\""));
  // The node is blank in this line because disk_health is routed by CS id; the "junk" node label
  // of the sample is neither parsed nor a reason to skip it.
  EXPECT_THAT(log, HasSubstr("level=trace msg=\"add to CS 1025 node  sda\" querier=disk_health"));
}

TEST_F(MonitorTest, GetCSesWithMatchers) {
  prom_->SetAnswer(kDiscovery, VectorJSON({
                                   {{{"csid", "1"}, {"node", kNode1}, {"device", "sda"}}, "1"},
                                   {{{"csid", "2"}, {"node", kNode2}, {"device", "sda"}}, "1"},
                                   {{{"csid", "3"}, {"node", kNode1}, {"device", "sdb"}}, "1"},
                               }));
  Start();
  Configure(30s);
  ASSERT_EQ(NextScrapeEnd(), 3);
  EXPECT_THAT(ids(Get()), ElementsAre(1, 2, 3));
  EXPECT_THAT(ids(Get(events::matchers::All())), ElementsAre(1, 2, 3));
  EXPECT_THAT(ids(Get(MatchNodeID(*uuid::Parse(kNode1)))), ElementsAre(1, 3));
  EXPECT_THAT(ids(Get(MatchNodeID(*uuid::Parse(kNode2)))), ElementsAre(2));
  // The zero UUID belongs to no record here and must not act as a wildcard, and an unknown CS id
  // likewise gives an empty list and not an error.
  EXPECT_THAT(ids(Get(MatchNodeID(uuid::UUID{}))), ElementsAre());
  EXPECT_THAT(ids(Get(MatchCSID(2))), ElementsAre(2));
  EXPECT_THAT(ids(Get(MatchCSID(99))), ElementsAre());
}

// A second scrape on the same Monitor has to find the worker threads of the first still serving.
// Each round sends discovery and 19 queries, which makes 40 in all. No Run is needed, and the
// records come straight from the call.
TEST_F(MonitorTest, ScrapesWithoutRunReuseTheWorkers) {
  prom_->SetAnswer(kDiscovery,
                   VectorJSON({{{{"csid", "1"}, {"node", kNode1}, {"device", "sda"}}, "1"}}));
  prom_->SetAnswer("smart_device_smart_healthy",
                   VectorJSON({{{{"node", kNode1}, {"disk", "/dev/sda"}}, "1"}}));
  Monitor mon(logger_, prom_, watcher_);
  for (int round = 0; round < 2; ++round) {
    auto records = mon.ScrapeForTest(Context::Background());
    ASSERT_TRUE(records.has_value()) << records.error().Text();
    ASSERT_EQ(records->size(), 1u);
    const CS& cs = *records->front();
    ASSERT_NE(cs.DevicesMetrics.Find("sda"), nullptr) << round;
    EXPECT_EQ(FloatValue(*cs.DevicesMetrics.Find("sda")->Find("smart_device_healthy")), 1);
  }
  EXPECT_EQ(prom_->Queries().size(), 40u);
}

TEST(MatchersTest, RejectOtherEvents) {
  auto cs = std::make_shared<CS>(newCS(5));
  cs->NodeID = *uuid::Parse(kNode1);
  // Converted to a pointer to const before it is wrapped, because the matchers look for exactly
  // that type in the event.
  const events::Event record = events::Event::Make(std::shared_ptr<const CS>(cs));
  EXPECT_TRUE(MatchCSID(5)->Match(record));
  EXPECT_FALSE(MatchCSID(6)->Match(record));
  EXPECT_TRUE(MatchNodeID(*uuid::Parse(kNode1))->Match(record));
  EXPECT_FALSE(MatchNodeID(*uuid::Parse(kNode2))->Match(record));
  // Events of another type are turned down, and so is a null record, even when the wanted id is 0
  // or the wanted node is the zero UUID that an unset field might hold.
  EXPECT_FALSE(MatchCSID(5)->Match(events::Event::Make(5)));
  EXPECT_FALSE(MatchCSID(0)->Match(events::Event::Make(std::shared_ptr<const CS>())));
  EXPECT_FALSE(MatchNodeID(uuid::UUID{})->Match(events::Event::Make(std::string("cs"))));
}

TEST_F(MonitorTest, StoppedMonitor) {
  Start();
  EXPECT_TRUE(Get().empty());
  Stop();
  EXPECT_EQ(runErr_, ErrCanceled());
  auto got = mon_->GetCSes(Context::Background(), nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrMonitorStopped());
  EXPECT_EQ(got.error().Text(), "monitor is stopped");
  EXPECT_EQ(mon_->AllCSes(Context::Background()).error(), ErrMonitorStopped());

  // Here both reasons to fail are present at once, a stopped Monitor and an ended context, and
  // nothing fixes which is noticed first, so either error is accepted.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  got = mon_->GetCSes(ended, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error() == ErrMonitorStopped() || got.error() == ErrCanceled());
}

// Run is never started, so nobody can serve the request; the call has to end through its own
// context and must not hang.
TEST_F(MonitorTest, GetCSesBeforeRunWaitsForItsContext) {
  Result<std::unique_ptr<Monitor>> m = New(logger_, prom_, watcher_);
  ASSERT_TRUE(m.has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    // The call below is already waiting or has not started; either way it
    // sees the end of its context.
    cancel();
  });
  auto got = (*m)->GetCSes(ctx, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrCanceled());
}

TEST_F(MonitorTest, FailedSubscriptionEndsRun) {
  watcher_ = std::make_shared<FakeConfigWatcher>(Error::New("events: sink is closed"));
  Start();
  // Joined without a cancel: Run has to return by itself when subscribing fails. Requests made
  // afterwards then get the stopped error and do not wait.
  runner_.join();
  EXPECT_EQ(runErr_.Text(), "promext.ConfigWatcher.Watch: events: sink is closed");
  auto got = mon_->GetCSes(Context::Background(), nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrMonitorStopped());
}

// The discovery query is never released, so only the end of the context can free the scrape task.
// If it did not, destroying the Monitor below would hang in its join.
TEST_F(MonitorTest, StopWhileScrapeWaitsEndsTheScrape) {
  prom_->Block(kDiscovery);
  Start();
  Configure(30s);
  ASSERT_TRUE(prom_->WaitForCount(kDiscovery, 1));
  Stop();
  EXPECT_EQ(runErr_, ErrCanceled());
  mon_.reset();  // joins the scrape task, which ends with the context
  EXPECT_THAT(Log(),
              HasSubstr("failed to get a list of available CSes\" error=\"promext.API.Query: "
                        "context canceled\""));
}

TEST_F(MonitorTest, StalledPrometheusFailsQueriesAndScrapesGoOn) {
  // A real client with a short idle limit (long enough for a busy test machine) against a server
  // that stalls after half an answer: each stalled query fails like any failed query.
  using promext::promtest::Answer;
  auto fake = promext::promtest::FakePrometheus::Start();
  ASSERT_TRUE(fake) << fake.error().Text();
  // The idle limit runs on real time while the scrape schedule follows the fake clock, so a stall
  // lasts about a second whatever the clock is set to.
  auto client = promext::NewClient((*fake)->Address(), {.idleTimeout = 1s});
  ASSERT_TRUE(client) << client.error().Text();
  const Answer discovery =
      Answer::Vector({{{{"csid", "1"}, {"node", kNode1}, {"device", "sda"}}, "1"}});
  (*fake)->SetQuery(kDiscovery, Answer::Stall(discovery));
  Start(*client);
  auto stream = mon_->Watch(ctx_, events::matchers::All());
  ASSERT_TRUE(stream.has_value());

  // The first scrape stalls in discovery; the Monitor keeps serving and its
  // next expiry is armed meanwhile.
  Configure(30s);
  // Makes sure the first discovery is really stuck before its answer is replaced; otherwise the
  // first scrape could get the good one.
  ASSERT_TRUE((*fake)->WaitForHanging(1));
  EXPECT_TRUE(Get().empty());
  ASSERT_TRUE(clock_->WaitForTimers(1));

  // The next scrape starts at its time; one of its queries stalls.
  (*fake)->SetQuery(kDiscovery, discovery);
  (*fake)->SetQuery("master:mdsd_cs_status == 1",
                    Answer::Stall(Answer::Vector({{{{"csid", "1"}, {"status", "active"}}, "1"}})));
  (*fake)->SetQuery("avg_over_time(csd_io_op_time_seconds[15m:])",
                    Answer::Vector({{{{"csid", "1"}}, "0.5"}}));
  // The second scrape starts now but waits for the first to give up on its stalled query. The 10 s
  // limit below covers that wait and the second stall.
  clock_->Advance(15s);
  events::Event ev;
  auto [wait, cancel] = WithTimeout(Context::Background(), 10s);
  ASSERT_EQ(Select(Recv(*stream, &ev), Recv(wait.Done())), 0) << Log();
  cancel();
  const auto* cs = ev.As<std::shared_ptr<const CS>>();
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ((*cs)->ID, 1);
  EXPECT_FALSE((*cs)->Metrics.Find("cs_status")) << "the stalled query stored nothing";
  EXPECT_TRUE((*cs)->Metrics.Find("cs_op_time")) << "the other queries went on";

  // Two discoveries and one round of queriers: the first scrape ended at discovery and ran none,
  // and the stalled query was not sent again.
  EXPECT_EQ((*fake)->Queries().size(), 2u + RegisteredQueriers().size());
  // The port is chosen when the server starts, so the expected text is built here. Its quotes are
  // escaped because the log quotes the whole error once more.
  const std::string stalled = fmt::format(
      "Post \\\"http://127.0.0.1:{}/api/v1/query\\\": nothing received for 1s", (*fake)->Port());
  EXPECT_THAT(Log(), HasSubstr("level=warning msg=\"failed to get a list of available CSes\" "
                               "error=\"promext.API.Query: " +
                               stalled + "\""));
  EXPECT_THAT(Log(), HasSubstr("level=warning msg=\"failed to query Prometheus\" error=\"" +
                               stalled + "\" querier=cs_status"));
}

}  // namespace
}  // namespace diskmon::monitor

namespace diskmon::monitor {
namespace {

// The value of the gathered metric name (with querier=<querier> when
// given); NaN when there is none.
double Gathered(metrics::Registry& registry, std::string_view name, std::string_view querier = "") {
  auto families = registry.Gather();
  // NaN stands for "not there" because it equals nothing, itself included: an EXPECT_EQ on a
  // missing metric fails, whatever value was expected.
  if (!families) return std::nan("");
  for (const prometheus::MetricFamily& f : *families) {
    if (f.name != name) continue;
    for (const prometheus::ClientMetric& m : f.metric) {
      // Without a querier only a series with no labels fits, so asking for a per-querier metric by
      // name alone gives NaN and not some querier's value.
      const bool match = querier.empty() ? m.label.empty()
                                         : m.label.size() == 1 && m.label[0].name == "querier" &&
                                               m.label[0].value == querier;
      if (!match) continue;
      return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
    }
  }
  return std::nan("");
}

// Keeps fractions of a second. The tests compare it for equality with the gauge, so both have to
// arrive at the same double.
double UnixSeconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

constexpr char kLastSuccess[] = "diskmon_scrape_last_success_timestamp_seconds";
// Has one series per querier, told apart by the querier label; the two metrics beside it have no
// labels.
constexpr char kFailures[] = "diskmon_query_failures_total";
constexpr char kDropped[] = "diskmon_scrapes_dropped_total";

TEST_F(MonitorTest, CollectionMetricsAfterFailingScrapes) {
  prom_->SetAnswer(kDiscovery,
                   VectorJSON({{{{"csid", "1"}, {"node", kNode1}, {"device", "sda"}}, "1"}}));
  Start();
  // Every registered querier has its series before any scrape.
  for (const namedQuerier& q : RegisteredQueriers()) {
    EXPECT_EQ(Gathered(*registry_, kFailures, q.name), 0) << q.name;
  }
  EXPECT_EQ(Gathered(*registry_, kLastSuccess), 0);
  EXPECT_EQ(Gathered(*registry_, kDropped), 0);

  const TimePoint t0 = clock_->Now();
  Configure(30s);
  ASSERT_TRUE(WaitScrapes(1));
  EXPECT_EQ(Gathered(*registry_, kLastSuccess), UnixSeconds(t0));
  // Collects the query texts of a good scrape, so that a later step can make every one of them
  // fail without listing them here.
  std::vector<std::string> queries;
  for (const std::string& q : prom_->Queries()) {
    if (q != kDiscovery) queries.push_back(q);
  }
  ASSERT_EQ(queries.size(), RegisteredQueriers().size());

  // The steps build on each other: a fault arranged in one stays in force in the next, and the
  // expected failures are running totals.
  struct Step {
    std::string title;
    std::function<void()> arrange;
    bool success;                 // the scrape counts as successful
    double csStatus, diskHealth;  // failures counted so far
  };
  const Step steps[] = {
      {"two queriers fail",
       [&] {
         // One querier gets an error and the other a matrix where a vector is needed; both count
         // as failures. The scrape still counts as a success because the other queriers answered.
         prom_->SetError("master:mdsd_cs_status == 1",
                         Error::New("server returned HTTP status 502"));
         prom_->SetAnswer("diskmon_cs_disk_health", MatrixJSON({{{{"csid", "1"}}, "1"}}));
       },
       true, 1, 1},
      {"every querier fails",
       [&] {
         for (const std::string& q : queries) prom_->SetError(q, Error::New("connection refused"));
       },
       false, 2, 2},
      {"discovery fails: no querier runs",
       [&] { prom_->SetError(kDiscovery, Error::New("connection refused")); }, false, 2, 2},
  };
  TimePoint lastSuccess = t0;
  uint64_t scrapes = 1;
  for (const Step& step : steps) {
    step.arrange();
    ASSERT_TRUE(clock_->WaitForTimers(1)) << step.title;
    clock_->Advance(15s);
    ASSERT_TRUE(WaitScrapes(++scrapes)) << step.title;
    if (step.success) lastSuccess = clock_->Now();
    EXPECT_EQ(Gathered(*registry_, kLastSuccess), UnixSeconds(lastSuccess)) << step.title;
    EXPECT_EQ(Gathered(*registry_, kFailures, "cs_status"), step.csStatus) << step.title;
    EXPECT_EQ(Gathered(*registry_, kFailures, "disk_health"), step.diskHealth) << step.title;
    // This querier works in the first step and fails from the second on, so it is always one
    // failure behind cs_status: 0, 1, 1. The last step adds nothing, as no querier runs without
    // discovery.
    EXPECT_EQ(Gathered(*registry_, kFailures, "scsi_failures"), step.csStatus - 1) << step.title;
  }
  EXPECT_NE(lastSuccess, t0);

  // A scrape that hangs on discovery, a second that waits for it, and a
  // third that is dropped.
  prom_->SetAnswer(kDiscovery,
                   VectorJSON({{{{"csid", "1"}, {"node", kNode1}, {"device", "sda"}}, "1"}}));
  prom_->Block(kDiscovery);
  // The count so far is the base for the wait below, since discovery has already been asked once
  // per earlier scrape.
  const size_t asked = prom_->Count(kDiscovery);
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(15s);
  ASSERT_TRUE(prom_->WaitForCount(kDiscovery, asked + 1));
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(15s);
  ASSERT_TRUE(clock_->WaitForTimers(1));
  EXPECT_EQ(Gathered(*registry_, kDropped), 0);
  clock_->Advance(15s);
  ASSERT_TRUE(clock_->WaitForTimers(1));
  EXPECT_EQ(Gathered(*registry_, kDropped), 1);
  prom_->Release(kDiscovery);
  // Three expiries but two more ends: the hook is not called for the dropped one. With four
  // scrapes behind it, the test waits for a total of six.
  ASSERT_TRUE(WaitScrapes(scrapes + 2));
}

}  // namespace
}  // namespace diskmon::monitor

namespace diskmon::monitor {
namespace {

constexpr char kRecordedOpTime[] = "csid:csd_io_op_time_seconds:avg15m";
constexpr char kRecordedReadTime[] = "node_device:node_disk_read_time_seconds:avg15m";
constexpr char kRecordedWriteTime[] = "node_device:node_disk_write_time_seconds:avg15m";
constexpr char kOpTime[] = "avg_over_time(csd_io_op_time_seconds[15m:])";
// The line break and the tabs are part of the query text, and the comparison is exact. This text
// has two tabs after the break and the write-time one has four, so neither may be reformatted.
constexpr char kReadTime[] =
    "avg_over_time((instance_device:node_disk_read_time_seconds:rate5m /\n\t\t"
    "instance_device:node_disk_reads_completed:rate5m>0)[15m:])";
constexpr char kWriteTime[] =
    "avg_over_time((instance_device:node_disk_write_time_seconds:rate5m /\n\t\t\t\t"
    "instance_device:node_disk_writes_completed:rate5m>0)[15m:])";
constexpr char kFallbacks[] = "diskmon_recorded_query_fallbacks_total";

// The sixteen queries that have no recorded form.
const std::vector<std::string>& otherQueries() {
  // Built at the first call and deliberately never deleted, so that no destructor runs at exit
  // while something may still use it.
  static const auto* q = new std::vector<std::string>{
      "master:mdsd_cs_status == 1",
      "diskmon_cs_disk_health",
      "sum(kernel_scsi_failures_total) without (err)",
      "smart_command_timeout{value=\"raw\"}",
      "smart_device_smart_enabled",
      "smart_device_smart_healthy",
      "smart_media_wearout_indicator{value=\"normalized\"}",
      "smart_nvme_intel_wear_leveling{type=\"normalized\"}",
      "smart_offline_uncorrectable{value=\"raw\"}",
      "smart_current_pending_sector{value=\"raw\"}",
      "smart_reallocated_sector_ct{value=\"raw\"}",
      "smart_reported_uncorrect{value=\"raw\"}",
      "smart_scsi_read_errors_uncorrected",
      "smart_scsi_reallocated_sector_ct",
      "smart_scsi_verify_errors_uncorrected",
      "smart_scsi_write_errors_uncorrected",
  };
  return *q;
}

// Takes only the queries sent since the count from, as one fake serves several scrapes. A multiset
// ignores the order of the workers but still notices a query sent twice.
std::multiset<std::string> queriesOf(const std::vector<std::string>& all, size_t from) {
  return std::multiset<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

// The nineteen texts a scrape sends, exactly, in each mode; the recorded
// series' samples are routed as the queriers' own are.
TEST_F(MonitorTest, QueryTextsWithAndWithoutRecordedQueries) {
  prom_->SetAnswer(kDiscovery,
                   VectorJSON({{{{"csid", "1"}, {"node", kNode1}, {"device", "sda"}}, "1"}}));
  prom_->SetAnswer(kRecordedOpTime, VectorJSON({{{{"csid", "1"}}, "0.25"}}));
  prom_->SetAnswer(kRecordedReadTime,
                   VectorJSON({{{{"node", kNode1}, {"device", "sda"}}, "0.004"}}));
  prom_->SetAnswer(kRecordedWriteTime,
                   VectorJSON({{{{"node", kNode1}, {"device", "sda"}}, "0.006"}}));
  struct Case {
    bool recorded;
    std::vector<std::string> averaged;
  };
  const Case cases[] = {
      {false, {kOpTime, kReadTime, kWriteTime}},
      {true, {kRecordedOpTime, kRecordedReadTime, kRecordedWriteTime}},
  };
  for (const Case& c : cases) {
    const size_t before = prom_->Queries().size();
    // A Monitor per mode, on the same fake; it is destroyed, and its workers joined, at the end of
    // the round.
    Monitor mon(logger_, prom_, watcher_, QueryOptions{.recordedQueries = c.recorded});
    auto records = mon.ScrapeForTest(Context::Background());
    ASSERT_TRUE(records.has_value()) << records.error().Text();
    // 16 queries common to both modes, 3 averaged ones that differ and discovery make 20. Exact
    // equality also proves that no fallback query was added in the recorded mode.
    std::multiset<std::string> want(otherQueries().begin(), otherQueries().end());
    want.insert(c.averaged.begin(), c.averaged.end());
    want.insert(kDiscovery);
    EXPECT_EQ(queriesOf(prom_->Queries(), before), want) << "recorded=" << c.recorded;
    ASSERT_EQ(records->size(), 1u);
    const CS& cs = *records->front();
    if (c.recorded) {
      EXPECT_EQ(FloatValue(*cs.Metrics.Find("cs_op_time")), 0.25);
      const Metrics* sda = cs.DevicesMetrics.Find("sda");
      ASSERT_NE(sda, nullptr);
      EXPECT_EQ(FloatValue(*sda->Find("disk_read_time")), 0.004);
      EXPECT_EQ(FloatValue(*sda->Find("disk_write_time")), 0.006);
    } else {
      // The fake has no answer set for the averaged queries themselves and gives an empty vector,
      // which leaves the metric out of the record. In this mode that is an ordinary result and no
      // cause for a fallback.
      EXPECT_FALSE(cs.Metrics.Find("cs_op_time"));
    }
  }
  EXPECT_THAT(Log(), Not(HasSubstr("answered nothing")));
}

// A recorded series that answers an empty vector while CSes are discovered:
// the querier's own query in the same scrape, a counted fallback, and a
// warning at most once per 10 minutes per querier.
TEST_F(MonitorTest, EmptyRecordedSeriesFallsBackToTheOwnQuery) {
  prom_->SetAnswer(kDiscovery,
                   VectorJSON({{{{"csid", "1"}, {"node", kNode1}, {"device", "sda"}}, "1"}}));
  // The read-time average is recorded; the two others are not (the fake
  // answers an empty vector).
  prom_->SetAnswer(kRecordedReadTime,
                   VectorJSON({{{{"node", kNode1}, {"device", "sda"}}, "0.004"}}));
  prom_->SetAnswer(kOpTime, VectorJSON({{{{"csid", "1"}, {"job", "cluster"}}, "0.5"}}));
  prom_->SetAnswer(kWriteTime, VectorJSON({{{{"node", kNode1}, {"device", "sda"}}, "0.008"}}));
  mon_options_ = QueryOptions{.recordedQueries = true};
  Start();
  for (const char* q : {"cs_op_time", "disk_read_time", "disk_write_time"}) {
    EXPECT_EQ(Gathered(*registry_, kFallbacks, q), 0) << q;
  }
  // NaN tells a series that does not exist from one that stands at 0.
  EXPECT_TRUE(std::isnan(Gathered(*registry_, kFallbacks, "cs_status")))
      << "only the queriers with a recorded series have one";

  const std::string warnOpTime =
      "level=warning msg=\"recorded series csid:csd_io_op_time_seconds:avg15m answered nothing, "
      "the querier's own query was sent instead; load "
      "/usr/share/dravik-disks-monitor/dravik-disks-monitor.recording.yml into Prometheus's "
      "rule_files (its averages appear within a minute)\" querier=cs_op_time";
  const std::string warnWriteTime =
      "msg=\"recorded series node_device:node_disk_write_time_seconds:avg15m answered nothing";
  // The scrape period is 5 minutes: the warnings come at 0 and 10 minutes.
  struct Step {
    std::string discovery;  // empty: as before
    size_t fallbacks;       // each of the two missing series, so far
    size_t warnings;        // each of the two, so far
  };
  const std::string none = VectorJSON({});
  // The scrapes come at 0, 5, 10 and 15 minutes. Fallbacks count every time, 1, 2, 3, but the
  // warning of minute 0 silences minute 5 and returns at minute 10. In the last scrape no CS is
  // discovered, so an empty recorded series is no surprise and neither number moves.
  const Step steps[] = {{"", 1, 1}, {"", 2, 1}, {"", 3, 2}, {none, 3, 2}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    if (!step.discovery.empty()) prom_->SetAnswer(kDiscovery, step.discovery);
    const size_t before = prom_->Queries().size();
    if (i == 0) {
      Configure(10min);
    } else {
      ASSERT_TRUE(clock_->WaitForTimers(1));
      clock_->Advance(5min);
    }
    ASSERT_TRUE(WaitScrapes(i + 1)) << i;
    const std::multiset<std::string> asked = queriesOf(prom_->Queries(), before);
    // Used as the expected number of own queries: one each when a CS was discovered, none when
    // discovery came back empty.
    const size_t discovered = step.discovery.empty() ? 1 : 0;
    EXPECT_EQ(asked.count(kRecordedOpTime), 1u) << i;
    EXPECT_EQ(asked.count(kOpTime), discovered) << i << ": in the same scrape";
    EXPECT_EQ(asked.count(kWriteTime), discovered) << i;
    EXPECT_EQ(asked.count(kReadTime), 0u) << i;
    EXPECT_EQ(Gathered(*registry_, kFallbacks, "cs_op_time"), step.fallbacks) << i;
    EXPECT_EQ(Gathered(*registry_, kFallbacks, "disk_write_time"), step.fallbacks) << i;
    EXPECT_EQ(Gathered(*registry_, kFallbacks, "disk_read_time"), 0) << i;
    EXPECT_EQ(countOf(Log(), warnOpTime), step.warnings) << i;
    EXPECT_EQ(countOf(Log(), warnWriteTime), step.warnings) << i;
    EXPECT_EQ(countOf(Log(), "node_device:node_disk_read_time_seconds:avg15m answered"), 0u);
    // The last step emptied the store, so there is no record to look at.
    if (discovered == 0) continue;
    std::vector<std::shared_ptr<const CS>> got = Get(MatchCSID(1));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(FloatValue(*got[0]->Metrics.Find("cs_op_time")), 0.5) << i;
    const Metrics* sda = got[0]->DevicesMetrics.Find("sda");
    ASSERT_NE(sda, nullptr);
    EXPECT_EQ(FloatValue(*sda->Find("disk_read_time")), 0.004) << i;
    EXPECT_EQ(FloatValue(*sda->Find("disk_write_time")), 0.008) << i;
    // An empty recorded series followed by a good answer of the own query is a fallback and not a
    // failed query.
    EXPECT_EQ(Gathered(*registry_, kFailures, "cs_op_time"), 0) << i;
  }
}

// The SMART queriers and "scsi_failures" (and, with recorded queries, the
// three averaged ones) ask at the first scrape and then once per period;
// the records keep their values in between, for the same CS and device.
TEST_F(MonitorTest, SlowQueriesAskOncePerPeriodAndKeepTheirValues) {
  const std::vector<std::string> smart = {
      "smart_command_timeout{value=\"raw\"}",
      "smart_device_smart_enabled",
      "smart_device_smart_healthy",
      "smart_media_wearout_indicator{value=\"normalized\"}",
      "smart_nvme_intel_wear_leveling{type=\"normalized\"}",
      "smart_offline_uncorrectable{value=\"raw\"}",
      "smart_current_pending_sector{value=\"raw\"}",
      "smart_reallocated_sector_ct{value=\"raw\"}",
      "smart_reported_uncorrect{value=\"raw\"}",
      "smart_scsi_read_errors_uncorrected",
      "smart_scsi_reallocated_sector_ct",
      "smart_scsi_verify_errors_uncorrected",
      "smart_scsi_write_errors_uncorrected",
      "sum(kernel_scsi_failures_total) without (err)",
  };
  const std::multiset<std::string> everyScrape = {kDiscovery, "master:mdsd_cs_status == 1",
                                                  "diskmon_cs_disk_health"};
  struct Mode {
    bool recorded;
    std::vector<std::string> averaged;  // what the three averaged queriers send
    bool averagedSlow;
  };
  const Mode modes[] = {
      {false, {kOpTime, kReadTime, kWriteTime}, false},
      {true, {kRecordedOpTime, kRecordedReadTime, kRecordedWriteTime}, true},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.recorded ? "recorded queries" : "own queries");
    // Ends the Run of the previous round before its fakes are replaced; in the first round nothing
    // runs yet. The earlier round read the ends of all its seven scrapes, so scraped_ is empty and
    // the count can restart at 0.
    Stop();
    prom_ = std::make_shared<monitortest::FakeAPI>();
    registry_ = std::make_shared<metrics::Registry>();
    watcher_ = std::make_shared<FakeConfigWatcher>();
    ended_ = 0;
    const std::string cs1 =
        VectorJSON({{{{"csid", "1"}, {"node", kNode1}, {"device", "sda"}}, "1"}});
    prom_->SetAnswer(kDiscovery, cs1);
    prom_->SetAnswer("smart_device_smart_healthy",
                     VectorJSON({{{{"node", kNode1}, {"disk", "/dev/sda"}}, "1"}}));
    prom_->SetAnswer("sum(kernel_scsi_failures_total) without (err)",
                     VectorJSON({{{{"node", kNode1}, {"device", "sda"}}, "3"}}));
    prom_->SetAnswer("master:mdsd_cs_status == 1",
                     VectorJSON({{{{"csid", "1"}, {"status", "active"}}, "1"}}));
    for (const std::string& q : mode.averaged) {
      // The first of the three averages is kept per CS, the other two per disk, so their samples
      // need different labels.
      prom_->SetAnswer(q, q == mode.averaged[0]
                              ? VectorJSON({{{{"csid", "1"}}, "0.5"}})
                              : VectorJSON({{{{"node", kNode1}, {"device", "sda"}}, "0.004"}}));
    }
    // A 30 s interval gives a scrape every 15 s, and with a period of one minute the slow queries
    // are due at 0 s and 60 s, the first and the fifth scrape.
    mon_options_ = QueryOptions{.recordedQueries = mode.recorded, .slowQueryPeriod = 1min};
    Start();

    std::multiset<std::string> all = everyScrape;
    all.insert(smart.begin(), smart.end());
    all.insert(mode.averaged.begin(), mode.averaged.end());
    // Between two slow rounds 3 queries remain, or 6 when the averages are sent as the queriers'
    // own queries, which are not slow. A full round has 20 in both modes.
    std::multiset<std::string> between = everyScrape;
    if (!mode.averagedSlow) between.insert(mode.averaged.begin(), mode.averaged.end());

    // One scrape every 15 s: at 0 s, 15 s, ... 90 s. After the first, CS 1
    // gains sdb, CS 2 appears and the SMART health of sda changes; at 60 s
    // another SMART query fails, and is asked again (and answers) at 75 s.
    size_t before = 0;
    for (int i = 0; i < 7; ++i) {
      SCOPED_TRACE(fmt::format("scrape at {}s", i * 15));
      if (i == 1) {
        // All of this changes right after the slow queries were asked, so the records must show
        // the new disk, CS and status while the SMART values stay old until 60 s.
        prom_->SetAnswer(kDiscovery,
                         VectorJSON({{{{"csid", "1"}, {"node", kNode1}, {"device", "sda"}}, "1"},
                                     {{{"csid", "1"}, {"node", kNode1}, {"device", "sdb"}}, "1"},
                                     {{{"csid", "2"}, {"node", kNode2}, {"device", "sdc"}}, "1"}}));
        prom_->SetAnswer("smart_device_smart_healthy",
                         VectorJSON({{{{"node", kNode1}, {"disk", "/dev/sda"}}, "0"},
                                     {{{"node", kNode1}, {"disk", "/dev/sdb"}}, "1"},
                                     {{{"node", kNode2}, {"disk", "/dev/sdc"}}, "1"}}));
        prom_->SetAnswer("master:mdsd_cs_status == 1",
                         VectorJSON({{{{"csid", "1"}, {"status", "ill"}}, "1"}}));
      }
      if (i == 4) {
        prom_->SetError("smart_device_smart_enabled",
                        Error::New("server returned HTTP status 503"));
      }
      if (i == 5) {
        prom_->SetAnswer("smart_device_smart_enabled",
                         VectorJSON({{{{"node", kNode1}, {"disk", "/dev/sda"}}, "1"}}));
      }
      if (i == 0) {
        Configure(30s);
      } else {
        ASSERT_TRUE(clock_->WaitForTimers(1));
        clock_->Advance(15s);
      }
      ASSERT_TRUE(WaitScrapes(i + 1));
      const std::multiset<std::string> asked = queriesOf(prom_->Queries(), before);
      before = prom_->Queries().size();
      std::multiset<std::string> want = i == 0 || i == 4 ? all : between;
      // A failure does not start a new period, so this querier is asked again at 75 s. It answers
      // then and is quiet at 90 s, only 15 s later.
      if (i == 5) want.insert("smart_device_smart_enabled");  // failed at 60 s: asked again
      EXPECT_EQ(asked, want);

      std::vector<std::shared_ptr<const CS>> got = Get(MatchCSID(1));
      ASSERT_EQ(got.size(), 1u);
      const CS& cs = *got[0];
      const Metrics* sda = cs.DevicesMetrics.Find("sda");
      ASSERT_NE(sda, nullptr);
      const std::optional<Metric> healthy = sda->Find("smart_device_healthy");
      ASSERT_TRUE(healthy);
      const Metrics* sdb = cs.DevicesMetrics.Find("sdb");
      // From here on got no longer holds the record of CS 1. The references cs, sda and sdb stay
      // valid because the Monitor's store still holds that record, and no scrape can replace it
      // before the clock moves again.
      got = Get(MatchCSID(2));
      const Metrics* sdc = got.empty() ? nullptr : got[0]->DevicesMetrics.Find("sdc");
      if (i < 4) {
        // The first answer, kept; sdb and CS 2, discovered since, have none.
        EXPECT_EQ(FloatValue(*healthy), 1);
        // A disk that has no value of its own has no entry at all, so a null pointer is what shows
        // that the kept values were not given to a newcomer.
        EXPECT_EQ(sdb, nullptr);
        EXPECT_EQ(sdc, nullptr);
      } else {
        // Asked at 60 s, kept at 75 s and 90 s.
        EXPECT_EQ(FloatValue(*healthy), 0);
        ASSERT_NE(sdb, nullptr);
        EXPECT_EQ(FloatValue(*sdb->Find("smart_device_healthy")), 1);
        ASSERT_NE(sdc, nullptr);
        EXPECT_EQ(FloatValue(*sdc->Find("smart_device_healthy")), 1);
      }
      // The failed query's values from its next query on, then kept.
      EXPECT_EQ(sda->Find("smart_device_enabled").has_value(), i >= 5);
      // The others asked at the first scrape, kept or asked again.
      ASSERT_TRUE(sda->Find("scsi_failures"));
      EXPECT_EQ(FloatValue(*sda->Find("scsi_failures")), 3);
      ASSERT_TRUE(cs.Metrics.Find("cs_op_time"));
      EXPECT_EQ(FloatValue(*cs.Metrics.Find("cs_op_time")), 0.5);
      ASSERT_TRUE(sda->Find("disk_read_time"));
      EXPECT_EQ(FloatValue(*sda->Find("disk_read_time")), 0.004);
      // Asked at every scrape.
      EXPECT_EQ(StringValue(*cs.Metrics.Find("cs_status")), i == 0 ? "active" : "ill");
    }
    // The single failure is that at 60 s; scrapes that reuse kept values count neither as queries
    // nor as failures.
    EXPECT_EQ(Gathered(*registry_, kFailures, "smart_device_enabled"), 1);
  }
}

}  // namespace
}  // namespace diskmon::monitor
