/*
 * Drives the alert logger through a real in-process event queue, with fake writers or a temporary
 * directory in place of the real log. In most tests the logger runs on its own thread: the test
 * waits for the subscription signal, publishes events, receives from the writer's channel to learn
 * that a write took place, and stops the loop before it reads the log output. Channels are what
 * keep the two threads in step, so no test sleeps. The start-up tests call New and check its error
 * text, the files it leaves and the metrics it registers.
 */
#include "pkg/logger/alert_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "pkg/logger/csvlog/csv_alert_writer.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/clock/clock.h"
#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/io/file.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/metrics/text.h"
#include "pkg/platform/metrics/wrap.h"
#include "pkg/platform/rotate/test_util.h"

namespace diskmon::logger {
namespace {

using fstest::TempDir;
using rotate::testing::ListDir;
using rotate::testing::WriteFile;

// The full first line of the log, line break included, so a file equal to it holds no rows at all.
const std::string kHeader =
    "CS ID,Node,Device,Status,Time,Health,SCSI Failures,CS AVG IOLAT,DISK READ AVG LAT,"
    "DISK WRITE AVG LAT,SMART 5,SMART 187,SMART 188,SMART 197,SMART 198,SMART 233,SMART "
    "Healthy\n";

// The analyzer's side: a queue that reports each subscription, so that a
// test publishes only once the logger listens.
class alertSource final : public watch::Watcher {
 public:
  // Subscribes first and signals afterwards, so whoever has received the signal can publish
  // without losing the event. The signal is also sent when the queue refuses the subscription.
  Result<Chan<events::Event>> Watch(const Context& ctx,
                                    std::shared_ptr<events::Matcher> matcher) override {
    auto stream = queue.Watch(ctx, std::move(matcher));
    subscribed.TrySend(Unit{});
    return stream;
  }
  // The ASSERT works on an Error, which is true when it holds a failure. It needs a function
  // returning void, and on failure it leaves this helper, not the calling test.
  void Publish(const events::Event& ev) { ASSERT_FALSE(queue.Publish(Context::Background(), ev)); }

  watch::Queue queue{std::chrono::milliseconds(50)};
  // One slot lets the signal wait here if the logger subscribes before the test starts to receive.
  Chan<Unit> subscribed{1};
};

// Hands the device of every alert written to the test; fails the writes
// whose device is in failOn.
class fakeWriter final : public AlertWriter {
 public:
  // The device is sent before the outcome is chosen, so a test sees failed writes too. Receiving
  // it means that Write was entered, not that the logger has dealt with the result.
  Error Write(const analyzer::Alert& a) override {
    written.Send(a.Device);
    if (a.Device == failOn) return Error::New("no space left on device");
    return {};
  }
  Chan<std::string> written{16};
  // Set it before the logger starts: Write reads it on the logger's thread without a lock.
  std::string failOn;
};

// Builds a small alert on a CS with id 3 and no node name set. In the CSV log its row therefore
// begins "3,,", followed by the device and "Slow Disk".
std::shared_ptr<const analyzer::Alert> alert(std::string device) {
  auto cs = std::make_shared<monitor::CS>();
  cs->ID = 3;
  auto a = std::make_shared<analyzer::Alert>();
  a->Device = std::move(device);
  // Inside analyzer::Alert the plain name Alert means the class itself, so the inherited field has
  // to be reached through its base.
  a->DeviceAlert::Alert = std::string(analyzer::kAlertSlowDisk);
  a->CS = std::move(cs);
  return a;
}

// Receives within a limit; empty when nothing came.
template <class T>
std::optional<T> recv(const Chan<T>& c) {
  // The limit turns a missing event into a failed expectation instead of a test that hangs.
  auto [deadline, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  T v{};
  // Select gives the index of the case that went through: 0 is the channel, anything else the
  // deadline.
  if (Select(Recv(c, &v), Recv(deadline.Done())) != 0) return std::nullopt;
  return v;
}

// Logs at trace level, so that a check for empty output also covers the least important messages.
log::Logger testLog(std::shared_ptr<io::StringWriter> out) {
  log::Options opts;
  opts.level = log::Level::kTrace;
  opts.output = std::move(out);
  return log::Logger(opts);
}

// Runs the logger on a task of its own; Stop cancels it and gives Run's
// result.
class running {
 public:
  explicit running(AlertLogger& l) : running(l, WithCancel(Context::Background())) {}
  // The clock travels inside the context given to Run, which lets a test move the loop's timers by
  // hand.
  running(AlertLogger& l, std::shared_ptr<Clock> clock)
      : running(l, WithCancel(WithClock(Context::Background(), std::move(clock)))) {}
  // Joining comes before the read of result_, because the thread writes it as its last act. Call
  // it once per object: a second join on the same thread throws.
  Error Stop() {
    cancel_();
    thread_.join();
    return result_;
  }

 private:
  running(AlertLogger& l, std::pair<Context, CancelFunc> c)
      : ctx_(std::move(c.first)), cancel_(std::move(c.second)) {
    // Started in the body, after the context is in place. The lambda holds this and a reference to
    // the logger, so this object must not move and the logger must outlive it; the tests declare
    // the logger first.
    thread_ = std::jthread([this, &l] { result_ = l.Run(ctx_); });
  }

  Context ctx_;
  CancelFunc cancel_;
  Error result_;
  // Declared last, so it is destroyed, and thereby joined, before the members its thread uses.
  std::jthread thread_;
};

TEST(AlertsOnlyTest, AcceptsAlertReferencesOnly) {
  auto m = alertsOnly();
  EXPECT_TRUE(m->Match(events::Event(alert("sda"))));
  EXPECT_FALSE(m->Match(events::Event(std::make_shared<const monitor::CS>())));
  EXPECT_FALSE(m->Match(events::Event(std::string("sda Slow Disk"))));
  // The exact payload type counts: an alert held by value is refused, and so is a pointer to the
  // base type below.
  EXPECT_FALSE(m->Match(events::Event(analyzer::Alert{})));
  EXPECT_FALSE(m->Match(events::Event(std::make_shared<const analyzer::DeviceAlert>())));
}

TEST(AlertLoggerTest, WritesAlertsInOrderAndNothingElse) {
  auto source = std::make_shared<alertSource>();
  auto out = std::make_shared<fakeWriter>();
  auto logOut = std::make_shared<io::StringWriter>();
  AlertLogger l(testLog(logOut), out, source, true);
  running r(l);
  ASSERT_TRUE(recv(source->subscribed));
  // The foreign events go first, so the loop has them behind it when "sda" arrives.
  source->Publish(events::Event(std::string("not an alert")));
  source->Publish(events::Event(std::make_shared<const monitor::CS>()));
  source->Publish(events::Event(alert("sda")));
  source->Publish(events::Event(alert("sdb")));
  EXPECT_EQ(recv(out->written), "sda");
  EXPECT_EQ(recv(out->written), "sdb");
  EXPECT_EQ(r.Stop(), ErrCanceled());
  // The loop has ended, so an empty channel now proves that there were exactly two writes.
  EXPECT_EQ(out->written.Len(), 0u);
  EXPECT_EQ(logOut->Contents(), "");  // a successful write leaves no trace
}

TEST(AlertLoggerTest, AFailedWriteIsLoggedAndTheNextAlertWritten) {
  auto source = std::make_shared<alertSource>();
  auto out = std::make_shared<fakeWriter>();
  out->failOn = "sda";
  auto logOut = std::make_shared<io::StringWriter>();
  AlertLogger l(testLog(logOut), out, source, true);
  running r(l);
  ASSERT_TRUE(recv(source->subscribed));
  source->Publish(events::Event(alert("sda")));
  source->Publish(events::Event(alert("sdb")));
  EXPECT_EQ(recv(out->written), "sda");
  EXPECT_EQ(recv(out->written), "sdb");
  // Stopping first makes sure that whatever the loop logs is complete before it is read.
  EXPECT_EQ(r.Stop(), ErrCanceled());
  const std::string logged = logOut->Contents();
  // The logger puts "out.Write: " before the writer's own error text.
  EXPECT_NE(logged.find("level=error msg=\"out.Write: no space left on device\""),
            std::string::npos)
      << logged;
  // One line break means one record: the failure of "sda" is logged, the success of "sdb" is not.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

TEST(AlertLoggerTest, DisabledRotatesButWritesNothing) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/";
  // A log left by an earlier run, with content that can be told from a fresh header.
  WriteFile(tmp.File("alerts.csv"), "old\n");
  auto source = std::make_shared<alertSource>();
  metrics::Registry registry;
  auto l = New(log::Logger(), false, dir, source, registry);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(io::ReadFile(tmp.File("alerts.csv")).value_or(""), kHeader);
  // The old file was rotated away (and is being compressed meanwhile).
  const auto names = ListDir(tmp.path());
  // Searching backwards from position 0 can match at the start alone, so this tests for the prefix
  // "alerts-".
  EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                          [](const std::string& n) { return n.rfind("alerts-", 0) == 0; }));

  running r(**l);
  ASSERT_TRUE(recv(source->subscribed));
  for (const char* d : {"sda", "sdb", "sdc"}) source->Publish(events::Event(alert(d)));
  EXPECT_EQ(r.Stop(), ErrCanceled());
  EXPECT_EQ(io::ReadFile(tmp.File("alerts.csv")).value_or(""), kHeader);
}

// Tells the test about every row the CSV writer has written.
class signalling final : public AlertWriter {
 public:
  explicit signalling(std::shared_ptr<AlertWriter> w) : w_(std::move(w)) {}
  // Sends after the inner write has returned, the reverse of fakeWriter, so the row has been
  // handed over when the test receives its device.
  Error Write(const analyzer::Alert& a) override {
    Error err = w_->Write(a);
    written.Send(a.Device);
    return err;
  }
  Chan<std::string> written{16};

 private:
  std::shared_ptr<AlertWriter> w_;
};

TEST(AlertLoggerTest, EnabledWritesTheCSVFile) {
  TempDir tmp;
  auto csv = csvlog::NewAlertWriter(tmp.path());
  ASSERT_TRUE(csv) << csv.error().Text();
  auto out = std::make_shared<signalling>(std::make_shared<CSVAlertWriter>(std::move(*csv)));
  auto source = std::make_shared<alertSource>();
  AlertLogger l(log::Logger(), out, source, true);
  running r(l);
  ASSERT_TRUE(recv(source->subscribed));
  source->Publish(events::Event(alert("sdq")));
  ASSERT_EQ(recv(out->written), "sdq");
  EXPECT_EQ(r.Stop(), ErrCanceled());
  const std::string content = io::ReadFile(tmp.File("alerts.csv")).value_or("");
  // The expected prefix stops before the time, whose digits depend on the machine's zone. The
  // empty second field is the node name.
  ASSERT_EQ(content.rfind(kHeader + "3,,sdq,Slow Disk,", 0), 0u) << content;
  // Two line breaks: the header and one row.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2) << content;
}

TEST(AlertLoggerTest, SubscriptionFailure) {
  auto source = std::make_shared<alertSource>();
  // A closed queue refuses subscriptions, so Run returns at once and can be called on the test's
  // own thread.
  ASSERT_FALSE(source->queue.Close(Context::Background()));
  AlertLogger l(log::Logger(), std::make_shared<fakeWriter>(), source, true);
  Error err = l.Run(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("watch.Analyzer.Watch: ", 0), 0u) << err.Text();
}

TEST(AlertLoggerTest, NewFailsWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  // A plain file stands where a directory is needed, so making "file/dc/" fails at its parent.
  // Having alerts disabled does not excuse that.
  WriteFile(tmp.File("file"), "");
  metrics::Registry registry;
  auto l = New(log::Logger(), false, tmp.File("file") + "/dc/", std::make_shared<alertSource>(),
               registry);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(),
            "NewAlertWriter: Logger.Rotate: can't make directories for new logfile: mkdir " +
                tmp.File("file") + ": Not a directory");
}

// A writer on a file system that refuses rows until mended: every row and
// every try fails while broken, and the writer then asks for a try 10 s
// after the last failure, as the CSV writer does. Tells the test of each
// row and each try.
class brokenDiskWriter final : public AlertWriter {
 public:
  explicit brokenDiskWriter(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  // The row joins the waiting ones before the try, so a failed write keeps it. The signal follows
  // the try, so the failure time is already set when the test receives the device.
  Error Write(const analyzer::Alert& a) override {
    std::lock_guard lock(mu_);
    waiting_.push_back(a.Device);
    Error err = tryLocked();
    written.Send(a.Device);
    return err;
  }
  Error Retry() override {
    std::lock_guard lock(mu_);
    Error err = tryLocked();
    tried.Send(Unit{});
    return err;
  }
  // With nothing waiting there is nothing to retry. Otherwise a failure at T asks for T+10 s, and
  // if that try fails too, for T+20 s.
  std::optional<TimePoint> NextRetry() const override {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) return std::nullopt;
    return lastFailure_ + std::chrono::seconds(10);
  }
  // Writes nothing itself: the waiting rows reach the file at the next Retry or Write.
  void Mend() {
    std::lock_guard lock(mu_);
    broken_ = false;
  }
  std::vector<std::string> File() const {
    std::lock_guard lock(mu_);
    return file_;
  }

  // Both channels are sent to while mu_ is held, so they need room for whatever a test leaves
  // unread; a full one would also block Mend and File.
  Chan<std::string> written{16};
  Chan<Unit> tried{16};

 private:
  // The caller holds mu_. On success all waiting rows move to the file in the order they came.
  Error tryLocked() {
    if (broken_) {
      lastFailure_ = clock_->Now();
      return Error::New("write alerts.csv: No space left on device");
    }
    file_.insert(file_.end(), waiting_.begin(), waiting_.end());
    waiting_.clear();
    return {};
  }

  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  bool broken_ = true;
  // Read while rows wait, which is after a failed try has set it, so the initial value does not
  // matter.
  TimePoint lastFailure_{};
  std::vector<std::string> waiting_;
  std::vector<std::string> file_;
};

TEST(AlertLoggerTest, WaitingRowsAreTriedAgainWithoutNewAlerts) {
  auto clock = std::make_shared<FakeClock>();
  // Writer and loop share one clock, so the retry time the writer names and the timer the loop
  // sets agree.
  auto out = std::make_shared<brokenDiskWriter>(clock);
  auto source = std::make_shared<alertSource>();
  auto logOut = std::make_shared<io::StringWriter>();
  AlertLogger l(testLog(logOut), out, source, true);
  running r(l, clock);
  ASSERT_TRUE(recv(source->subscribed));
  source->Publish(events::Event(alert("sda")));
  ASSERT_EQ(recv(out->written), "sda");

  // The first try fails again, the second finds the disk mended. (Each
  // timer is awaited once the one before has fired, so that the count
  // means the next one.)
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(recv(out->tried));
  out->Mend();
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(recv(out->tried));
  EXPECT_EQ(out->File(), (std::vector<std::string>{"sda"}));
  source->Publish(events::Event(alert("sdb")));
  ASSERT_EQ(recv(out->written), "sdb");
  EXPECT_EQ(out->File(), (std::vector<std::string>{"sda", "sdb"}));
  EXPECT_EQ(r.Stop(), ErrCanceled());
  const std::string logged = logOut->Contents();
  // Two failures, two lines: the first write and the first retry. The later successes add none.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
  EXPECT_NE(logged.find("msg=\"out.Write: write alerts.csv: No space left on device\""),
            std::string::npos)
      << logged;
}

TEST(AlertLoggerTest, StartsOnAReadOnlyFileSystemAndCountsFailures) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/dc1/";
  auto clock = std::make_shared<FakeClock>();
  auto registry = std::make_shared<metrics::Registry>();
  // Adds the label dc="dc1" to whatever is registered through it, as the expected metrics text
  // shows.
  auto registerer = metrics::WrapRegistererWith({{"dc", "dc1"}}, registry);
  auto errOut = std::make_shared<io::StringWriter>();
  auto logOut = std::make_shared<io::StringWriter>();
  bool readOnly = true;
  Options opts{.errorOutput = errOut, .fileOptions = [&](rotate::Options& o) {
                 o.now = [clock] { return clock->Now(); };
                 // Imitates a failing open(2): the result is -1 and the reason is in errno.
                 o.open_file = [&readOnly](const char* path, int flags, mode_t mode) {
                   if (readOnly) {
                     errno = EROFS;
                     return -1;
                   }
                   return ::open(path, flags, mode);
                 };
               }};
  // Alerts switched off or not, the service starts.
  for (bool enabled : {false, true}) {
    // The disabled round gets a registry of its own, so the one checked below counts the enabled
    // start alone: 1 error, not 2.
    auto other = std::make_shared<metrics::Registry>();
    auto l = New(testLog(logOut), enabled, dir, std::make_shared<alertSource>(),
                 enabled ? *registerer : *other, opts);
    ASSERT_TRUE(l) << l.error().Text();
  }
  const std::string want = "NewAlertWriter: Logger.Rotate: can't open new logfile: open " + dir +
                           "alerts.csv: Read-only file system";
  const std::string errText = errOut->Contents();
  // The same message twice, once per start: the disabled logger reports the failure as well.
  EXPECT_EQ(errText, "alert log: " + want + "; alerts wait in memory until it can be written\n" +
                         "alert log: " + want +
                         "; alerts wait in memory until it can be written\n");
  EXPECT_NE(logOut->Contents().find("level=error"), std::string::npos);
  auto families = registry->Gather();
  ASSERT_TRUE(families);
  const std::string text = metrics::SerializeText(*families);
  EXPECT_NE(text.find("diskmon_alert_log_write_errors_total{dc=\"dc1\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("diskmon_alert_log_dropped_rows_total{dc=\"dc1\"} 0\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE diskmon_alert_log_write_errors_total counter"), std::string::npos);
}

TEST(AlertLoggerTest, OtherStartFailuresStillFail) {
  TempDir tmp;
  metrics::Registry registry;
  Options opts{.errorOutput = std::make_shared<io::StringWriter>(),
               .fileOptions = [](rotate::Options& o) {
                 o.open_file = [](const char*, int, mode_t) {
                   // The failing step is the same as in the test above, but the reason is EACCES
                   // instead of EROFS, and New gives up.
                   errno = EACCES;
                   return -1;
                 };
               }};
  auto l =
      New(log::Logger(), true, tmp.path() + "/", std::make_shared<alertSource>(), registry, opts);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "NewAlertWriter: Logger.Rotate: can't open new logfile: open " +
                                  tmp.path() + "/alerts.csv: Permission denied");
}

}  // namespace
}  // namespace diskmon::logger
