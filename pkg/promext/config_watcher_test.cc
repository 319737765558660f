/*
 * Runs a ConfigWatcher against a fake Prometheus server on a fake clock and checks its schedule,
 * gauge, log lines and published events. The fixture puts the clock into the context, and Run
 * works on a thread of its own. A test sets the server's answer, moves the clock once the watcher
 * waits on its timer, and then blocks until the poll's outcome or event arrives. This order keeps
 * the two threads in step. Log times come from the same clock, so they can be compared exactly.
 */
#include "pkg/promext/config_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/events/matchers/matchers.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/log/formatter.h"
#include "pkg/platform/metrics/gauge.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/promext/client.h"
#include "pkg/promext/promtest/fake_prometheus.h"

namespace diskmon::promext {
namespace {

using namespace std::chrono_literals;
using promtest::Answer;
using promtest::FakePrometheus;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kUp[] = "disksmon_prometheus_up";
// Holds the retry delay, so finding a line with this text also checks that delay.
constexpr char kFailed[] = "failed to get Prometheus config, retrying in 10s";

// A poll's outcome as the watcher's hook tells it (none: no poll ended).
MATCHER(Succeeded, "") {
  if (!arg) *result_listener << "no poll ended";
  if (arg && *arg) *result_listener << "the poll failed: " << arg->Text();
  // Two levels: the optional tells whether a poll ended, the Error inside whether it failed.
  return arg && !*arg;
}
MATCHER_P(FailedWith, text, "") {
  if (!arg) *result_listener << "no poll ended";
  if (arg) *result_listener << (*arg ? "the error is: " + arg->Text() : "the poll succeeded");
  return arg && *arg && arg->Text().find(text) != std::string::npos;
}

// A fake clock that also records the delay of every one-shot timer made on
// it; the watcher makes one per wait, so the list is its schedule.
class RecordingClock final : public Clock {
 public:
  TimePoint Now() override { return fake.Now(); }
  std::unique_ptr<Timer> NewTimer(Duration d) override {
    {
      // NewTimer is called on the Run thread while a test may read the list. The delay is stored
      // before the timer exists, so a test that has seen the timer pending also finds its delay
      // here.
      std::lock_guard lock(mu_);
      delays_.push_back(d);
    }
    return fake.NewTimer(d);
  }
  // Tickers and AfterFunc go through unrecorded, as the list is meant for the waits between polls.
  std::unique_ptr<Timer> NewTicker(Duration d) override { return fake.NewTicker(d); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override {
    return fake.AfterFunc(d, std::move(f));
  }

  std::vector<Duration> Delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }

  FakeClock fake;

 private:
  std::mutex mu_;
  std::vector<Duration> delays_;
};

class ConfigWatcherTest : public ::testing::Test {
 protected:
  // The trace level lets the line of a successful poll through, and the plain formatter without
  // terminal mode gives the key=value text the tests compare.
  void SetUp() override {
    auto fake = FakePrometheus::Start();
    ASSERT_TRUE(fake) << fake.error().Text();
    prom_ = std::move(*fake);
    api_ = *NewClient(prom_->Address());

    log::Logger logger(log::Options{
        .level = log::Level::kTrace,
        .formatter = std::make_shared<log::TextFormatter>(log::TerminalMode::kNever),
        .output = logOut_,
        .now = [clock = clock_] { return log::Timestamp{clock->Now()}; },
    });
    auto cw = NewConfigWatcher(logger.WithField("subsys", "prom-cfg-watcher"), api_, registry_);
    ASSERT_TRUE(cw) << cw.error().Text();
    cw_ = std::move(*cw);
    // Run takes its clock from the context, so this is what puts its waits on the fake time.
    std::tie(ctx_, cancel_) = WithCancel(WithClock(Context::Background(), clock_));
  }

  void TearDown() override {
    // The cancel must come first, because Run returns only when its context ends and the join
    // would otherwise wait forever. Tests that join by themselves or never start Run leave nothing
    // to join.
    cancel_();
    if (runner_.joinable()) runner_.join();
  }

  void StartRun() {
    // Set before the thread starts, since hook_ has no lock. TrySend does not block Run; outcomes
    // beyond the channel's 16 places fail the test instead.
    cw_->SetHookForTest([polls = polls_](const Error& err) {
      if (!polls.TrySend(err)) ADD_FAILURE() << "more polls ended than the test reads";
    });
    // runErr_ is written on this thread, so tests read it only after joining.
    runner_ = std::jthread([this] { runErr_ = cw_->Run(ctx_); });
  }

  // The outcome of the next poll to end, as the hook tells it: its error,
  // none after a success; nullopt when no poll ends within 10 s.
  std::optional<Error> NextPoll() {
    Error err;
    // This limit is on real time, not on the fake clock, so a stuck watcher fails the test instead
    // of hanging it.
    auto [limit, cancel] = WithTimeout(Context::Background(), 10s);
    const bool got = Select(Recv(polls_, &err), Recv(limit.Done())) == 0;
    cancel();
    if (!got) return std::nullopt;
    return err;
  }

  // Moves the fake time on once the watcher waits on its next timer.
  void AdvanceWhenWaiting(Duration d) {
    // Without the wait, the clock could move before the timer is made; the timer would then count
    // from the later time and not fire. A failed ASSERT leaves just this helper, not the test.
    ASSERT_TRUE(clock_->fake.WaitForTimers(1)) << "the watcher does not wait";
    clock_->fake.Advance(d);
  }

  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::string all = logOut_->Contents();
    for (size_t pos = 0; pos < all.size();) {
      size_t nl = all.find('\n', pos);
      // Without a further newline nl is npos, and substr runs to the end of the text. For "a\nb\n"
      // the loop yields "a" and "b" and stops at position 4, without an empty last line.
      lines.push_back(all.substr(pos, nl - pos));
      pos = nl == std::string::npos ? all.size() : nl + 1;
    }
    return lines;
  }

  std::vector<std::string> LinesWith(std::string_view text) {
    std::vector<std::string> out;
    // LogLines returns a fresh vector that lives as long as the loop, so its strings can be moved
    // out.
    for (std::string& l : LogLines()) {
      if (l.find(text) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }

  // Reads the gauge as the registry reports it. A gauge that is missing gives nullopt, which a
  // comparison with 0.0 does not accept.
  std::optional<double> Up() {
    auto families = registry_.Gather();
    if (!families) return std::nullopt;
    for (const auto& f : *families) {
      if (f.name == kUp && f.metric.size() == 1) return f.metric[0].gauge.value;
    }
    return std::nullopt;
  }

  // The next Config published on stream, waiting at most 10 s of real time.
  std::optional<Config> NextConfig(const Chan<events::Event>& stream) {
    auto [limit, cancel] = WithTimeout(Context::Background(), 10s);
    events::Event ev;
    std::optional<Config> out;
    if (Select(Recv(stream, &ev), Recv(limit.Done())) == 0) {
      // An event of another type also gives nullopt, just like a timeout.
      if (const Config* c = ev.As<Config>()) out = *c;
    }
    cancel();
    return out;
  }

  std::unique_ptr<FakePrometheus> prom_;
  std::shared_ptr<API> api_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::shared_ptr<io::StringWriter> logOut_ = std::make_shared<io::StringWriter>();
  metrics::Registry registry_;
  // Declared after registry_ and so destroyed before it, as the watcher holds a plain pointer to a
  // gauge the registry owns.
  std::unique_ptr<ConfigWatcher> cw_;
  Context ctx_ = Context::Background();
  // Does nothing until SetUp replaces it, so TearDown can call it even when SetUp stopped early.
  CancelFunc cancel_ = [] {};
  const Chan<Error> polls_{16};  // what the hook tells, in order
  std::jthread runner_;
  Error runErr_;
};

TEST_F(ConfigWatcherTest, DownFromTheStartRetriesEveryTenSeconds) {
  prom_->SetConfig(Answer::Text(503, "Service Unavailable"));
  StartRun();
  EXPECT_EQ(Up(), 0.0) << "0 from registration on";

  // Each step moves the clock by exactly the wait that is due, so a longer delay in the watcher
  // would leave its timer pending and NextPoll empty.
  for (Duration wait : {1s, 10s, 10s}) {
    AdvanceWhenWaiting(wait);
    ASSERT_THAT(NextPoll(), FailedWith("server returned HTTP status 503: Service Unavailable"));
  }
  // The hook runs before the loop makes its next timer, so this wait is needed for the fourth
  // delay to be in the list.
  ASSERT_TRUE(clock_->fake.WaitForTimers(1));

  EXPECT_EQ(Up(), 0.0);
  EXPECT_EQ(prom_->ConfigRequests(), 3);
  EXPECT_THAT(clock_->Delays(), ElementsAre(1s, 10s, 10s, 10s));
  const std::string error = fmt::format(
      "error=\"promext.API.Config: Get \\\"http://127.0.0.1:{}/api/v1/status/config\\\": server "
      "returned HTTP status 503: Service Unavailable\"",
      prom_->Port());
  // The times follow from the schedule: the clock starts at 12:26:40, and the polls end 1, 11 and
  // 21 seconds later.
  EXPECT_THAT(
      LinesWith(kFailed),
      ElementsAre(AllOf(StartsWith("time=\"2020-09-13T12:26:41Z\" level=warning "
                                   "msg=\"failed to get Prometheus config, retrying in 10s\" "),
                        HasSubstr(error), HasSubstr("subsys=prom-cfg-watcher")),
                  StartsWith("time=\"2020-09-13T12:26:51Z\" level=warning"),
                  StartsWith("time=\"2020-09-13T12:27:01Z\" level=warning")));
}

TEST_F(ConfigWatcherTest, UnreachablePrometheusIsAFailedPoll) {
  // Nothing listens on the port of a stopped server.
  const std::string address = prom_->Address();
  prom_.reset();
  log::Logger logger(log::Options{.level = log::Level::kTrace, .output = logOut_});
  // A registry of its own, because the fixture's already holds a gauge of this name and a second
  // registration there fails.
  metrics::Registry registry;
  auto cw = NewConfigWatcher(logger, *NewClient(address), registry);
  ASSERT_TRUE(cw) << cw.error().Text();
  // Calls a single poll directly, so neither the Run loop nor the fake clock takes part.
  auto cfg = (*cw)->getConfig(Context::Background());
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Text(),
              AllOf(StartsWith("promext.API.Config: Get \"" + address), HasSubstr("refused")));
}

TEST_F(ConfigWatcherTest, RecoveryPublishesAndPollsEveryMinute) {
  // Subscribes before Run starts, since a stream carries just the events published after it was
  // opened.
  auto stream = cw_->Watch(ctx_, events::matchers::All());
  ASSERT_TRUE(stream) << stream.error().Text();
  prom_->SetConfig(Answer::Close());
  StartRun();
  AdvanceWhenWaiting(1s);
  ASSERT_THAT(NextPoll(), FailedWith("promext.API.Config: "));

  // The watcher is between polls here, so the new answer is first seen by the next one.
  prom_->SetConfigYAML("global:\n  scrape_interval: 15s\n");
  AdvanceWhenWaiting(10s);
  std::optional<Config> got = NextConfig(*stream);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Global.ScrapeInterval, 15s);
  // Run sets the gauge before it publishes, so once the event has arrived the gauge must read 1.
  EXPECT_EQ(Up(), 1.0);

  // Unchanged configurations are published again on every poll.
  AdvanceWhenWaiting(60s);
  got = NextConfig(*stream);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Global.ScrapeInterval, 15s);
  ASSERT_TRUE(clock_->fake.WaitForTimers(1));

  // Three polls but four delays: the last is the wait in progress.
  EXPECT_THAT(clock_->Delays(), ElementsAre(1s, 10s, 60s, 60s));
  EXPECT_EQ(prom_->ConfigRequests(), 3);
  EXPECT_THAT(LinesWith("got Prometheus config"),
              ElementsAre("time=\"2020-09-13T12:26:51Z\" level=trace msg=\"got Prometheus config, "
                          "scrape_interval = 15s, checking again in 1m0s\" subsys=prom-cfg-watcher",
                          StartsWith("time=\"2020-09-13T12:27:51Z\" level=trace")));
}

TEST_F(ConfigWatcherTest, DelayCountsFromTheEndOfASlowPoll) {
  prom_->SetConfig(Answer::Hang());
  StartRun();
  AdvanceWhenWaiting(1s);
  // Makes sure the request has reached the server before the clock moves, so that the 5 seconds
  // end a poll in progress.
  ASSERT_TRUE(prom_->WaitForHanging(1));
  // The poll's own 5 s limit runs on the context's clock.
  clock_->fake.Advance(5s);
  ASSERT_THAT(NextPoll(), FailedWith("context deadline exceeded"));

  prom_->SetConfigYAML("global:\n  scrape_interval: 1m\n");
  AdvanceWhenWaiting(10s);
  ASSERT_THAT(NextPoll(), Succeeded());
  ASSERT_TRUE(clock_->fake.WaitForTimers(1));

  EXPECT_THAT(clock_->Delays(), ElementsAre(1s, 10s, 60s));
  auto failed = LinesWith(kFailed);
  ASSERT_EQ(failed.size(), 1u);
  // 12:26:46 is the start at :40 plus 1 second of waiting and 5 of polling.
  EXPECT_THAT(failed[0], AllOf(StartsWith("time=\"2020-09-13T12:26:46Z\""),
                               HasSubstr("context deadline exceeded")));
  // 10 seconds after the failed poll ended at :46. Counted from that poll's start at :41, the
  // retry would have come at :51.
  EXPECT_THAT(LinesWith("got Prometheus config"),
              ElementsAre(AllOf(StartsWith("time=\"2020-09-13T12:26:56Z\""),
                                HasSubstr("scrape_interval = 1m, checking again in 1m0s"))));
}

TEST_F(ConfigWatcherTest, MissingScrapeIntervalIsPublishedAsZero) {
  auto stream = cw_->Watch(ctx_, events::matchers::All());
  ASSERT_TRUE(stream) << stream.error().Text();
  prom_->SetConfigYAML("global:\n  evaluation_interval: 30s\nscrape_configs: []\n");
  StartRun();
  AdvanceWhenWaiting(1s);
  std::optional<Config> got = NextConfig(*stream);
  ASSERT_TRUE(got);
  // An interval that is not set is still an event, with a Config equal to a default one;
  // subscribers have to tell zero from a real interval themselves.
  EXPECT_EQ(*got, Config{});
  EXPECT_EQ(Up(), 1.0);
  EXPECT_THAT(LinesWith("got Prometheus config"),
              ElementsAre(HasSubstr("scrape_interval = 0s, checking again in 1m0s")));
}

TEST_F(ConfigWatcherTest, UndecodableIntervalFailsAlthoughPrometheusAnswered) {
  auto stream = cw_->Watch(ctx_, events::matchers::All());
  ASSERT_TRUE(stream) << stream.error().Text();
  prom_->SetConfigYAML("global:\n  scrape_interval: 15s\n");
  StartRun();
  AdvanceWhenWaiting(1s);
  ASSERT_TRUE(NextConfig(*stream));
  // Takes the first poll's outcome out of the channel; left there, it would be what the next
  // NextPoll returns.
  ASSERT_THAT(NextPoll(), Succeeded());
  EXPECT_EQ(Up(), 1.0);

  // The server still answers, but the fraction does not parse. The gauge drops to 0 all the same,
  // because getConfig fails alike for a request and for a decoding error.
  prom_->SetConfigYAML("global:\n  scrape_interval: 1.5m\n");
  AdvanceWhenWaiting(60s);
  ASSERT_THAT(NextPoll(), FailedWith("promext.DecodeConfig: "));
  ASSERT_TRUE(clock_->fake.WaitForTimers(1));
  EXPECT_EQ(Up(), 0.0);
  EXPECT_THAT(LinesWith(kFailed),
              ElementsAre(HasSubstr("error=\"promext.DecodeConfig: line 2, column 20: not a valid "
                                    "duration string: \\\"1.5m\\\"\"")));
  EXPECT_EQ(clock_->Delays().back(), 10s);
  // NextPoll has already seen this poll end, and a Config would have been published before that,
  // so an empty stream is conclusive.
  EXPECT_FALSE(stream->TryRecv()) << "a failed poll publishes nothing";
}

TEST_F(ConfigWatcherTest, IntervalWithSeveralUnitsIsPublished) {
  // Prometheus itself prints a scrape interval of 90s so.
  auto stream = cw_->Watch(ctx_, events::matchers::All());
  ASSERT_TRUE(stream) << stream.error().Text();
  prom_->SetConfigYAML("global:\n  scrape_interval: 1m30s\n");
  StartRun();
  AdvanceWhenWaiting(1s);
  std::optional<Config> got = NextConfig(*stream);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Global.ScrapeInterval, 90s);
  EXPECT_EQ(Up(), 1.0);
  // The log line formats the parsed value again, so this also covers the way back from 90s to
  // "1m30s".
  EXPECT_THAT(LinesWith("got Prometheus config"),
              ElementsAre(HasSubstr("scrape_interval = 1m30s, checking again in 1m0s")));
}

// The cancel reaches the poll through its derived context: the request fails, Run logs and counts
// a failed poll, and the next Select finds the context ended.
TEST_F(ConfigWatcherTest, CancelDuringAPollFailsItAndEndsRun) {
  prom_->SetConfig(Answer::Hang());
  StartRun();
  AdvanceWhenWaiting(1s);
  ASSERT_TRUE(prom_->WaitForHanging(1));
  cancel_();
  // Joins here rather than in TearDown, so that runErr_ and the complete log can be read.
  runner_.join();

  EXPECT_EQ(runErr_, ErrCanceled());
  EXPECT_EQ(Up(), 0.0);
  auto lines = LogLines();
  // At least the start line, the warning and the final line; the last comes from a destructor in
  // Run and so follows everything else.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines.front(), HasSubstr("level=debug msg=starting"));
  EXPECT_THAT(LinesWith(kFailed), ElementsAre(HasSubstr("context canceled")));
  EXPECT_THAT(lines.back(), HasSubstr("level=debug msg=done"));
}

TEST_F(ConfigWatcherTest, CancelBeforeTheFirstPoll) {
  StartRun();
  // Waits for the first timer, so the cancel meets Run in its wait and not before it.
  ASSERT_TRUE(clock_->fake.WaitForTimers(1));
  cancel_();
  runner_.join();
  EXPECT_EQ(runErr_, ErrCanceled());
  EXPECT_EQ(prom_->ConfigRequests(), 0);
  EXPECT_EQ(clock_->fake.PendingTimers(), 0) << "the timer is stopped";
}

TEST(NewConfigWatcherTest, GaugeAndRegistrationFailure) {
  log::Logger logger(log::Options{.output = std::make_shared<io::StringWriter>()});
  // Nothing has to listen at this address, as creating the client and the watcher sends no request
  // here.
  auto api = *NewClient("http://127.0.0.1:9090");
  metrics::Registry registry;
  auto cw = NewConfigWatcher(logger, api, registry);
  ASSERT_TRUE(cw) << cw.error().Text();
  auto families = registry.Gather();
  ASSERT_TRUE(families);
  ASSERT_EQ(families->size(), 1u);
  EXPECT_EQ((*families)[0].name, kUp);
  EXPECT_EQ((*families)[0].help,
            "Boolean indicator whether the sidecar can reach its Prometheus peer.");
  ASSERT_EQ((*families)[0].metric.size(), 1u);
  // The gauge is added with an empty label set, which makes it the family's single metric.
  EXPECT_TRUE((*families)[0].metric[0].label.empty());
  EXPECT_EQ((*families)[0].metric[0].gauge.value, 0);

  // The first watcher's gauge already holds the name in this registry, so the second registration
  // is refused and the error carries the prefix of the failing step.
  auto again = NewConfigWatcher(logger, api, registry);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(), StartsWith("metrics.NewGaugeFamily: "));
}

}  // namespace
}  // namespace diskmon::promext
