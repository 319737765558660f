/*
 * Checks the logger by comparing the exact bytes that reach its output, with a hand-moved clock
 * fixing the time stamps and in-memory writers that record or refuse what they are handed. The
 * usual path is to build a Fixture, derive child loggers from one root, log, and read the writer
 * back through the shared pointer the test still holds. Failure tests step the clock past the
 * retry or report interval and log again to provoke the next attempt. Thread tests join their
 * threads before they read the recorded calls. Death tests let a child process die and match its
 * stderr.
 */
#include "pkg/platform/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace diskmon::log {
namespace {

using namespace std::chrono;

// 2021-03-04 02:06:07 UTC.
const sys_seconds kInstant = sys_days(2021y / 3 / 4) + 2h + 6min + 7s;

// A clock that tests move by hand; read only under the logger's lock.
struct ManualClock {
  Timestamp t{kInstant, 0s};
  // The returned function points at this clock, so a later change to t shows up in the next
  // record. The clock must stay in place and outlive the loggers built on it; tests declare the
  // Fixture before the Logger, so it is destroyed after it.
  std::function<Timestamp()> Func() {
    return [this] { return t; };
  }
};

struct Fixture {
  ManualClock clock;
  std::shared_ptr<io::StringWriter> out = std::make_shared<io::StringWriter>();
  // Receives the logger's own failure reports, kept apart from the records so that each can be
  // compared in full.
  std::shared_ptr<io::StringWriter> stderrOut = std::make_shared<io::StringWriter>();

  // Builds a root logger on the fixture's writers and clock. The default formatter never takes the
  // terminal form, so the expected text does not depend on where the tests run.
  Logger New(Level level, std::shared_ptr<const Formatter> formatter =
                              std::make_shared<TextFormatter>(TerminalMode::kNever)) {
    return Logger(Options{.level = level,
                          .formatter = std::move(formatter),
                          .output = out,
                          .errorOutput = stderrOut,
                          .now = clock.Func()});
  }
};

// Fields follow time, level and msg sorted by key, whatever order they were given in: node_name is
// passed before csid but printed after it. A value with a space is quoted, a plain one such as n1
// is not.
TEST(LoggerTest, WritesTextLinesWithChildFields) {
  Fixture fx;
  Logger root = fx.New(Level::kInfo);
  Logger mon = root.WithField("subsys", "monitor");
  mon.WithFields({{"node_name", "n1"}, {"csid", 5}}).Info("discovered new CS");
  // Moves both parts of the stamp: 02:06:07 plus 61 s is 02:07:08 UTC, which the 3 h offset prints
  // as 05:07:08+03:00.
  fx.clock.t = Timestamp{kInstant + 61s, 3h};
  // The {:?} format puts quotes round cs_status, and the text formatter then escapes them, hence
  // the backslashes in the expected line.
  mon.WithError(Error::New("connection refused")).Warnf("query {:?} failed", "cs_status");
  EXPECT_EQ(fx.out->Contents(),
            "time=\"2021-03-04T02:06:07Z\" level=info msg=\"discovered new CS\" csid=5 "
            "node_name=n1 subsys=monitor\n"
            "time=\"2021-03-04T05:07:08+03:00\" level=warning msg=\"query \\\"cs_status\\\" "
            "failed\" error=\"connection refused\" subsys=monitor\n");
}

// In JSON the keys are sorted across the whole object, so level and msg stand among the fields and
// time comes last. The list of strings becomes an array.
TEST(LoggerTest, WritesJSONLines) {
  Fixture fx;
  Logger logger = fx.New(Level::kInfo, std::make_shared<JSONFormatter>());
  fx.clock.t = Timestamp{kInstant, 3h};
  logger.WithFields({{"subsys", "monitor"}, {"devices", Value::Strings{"sda", "sdb"}}})
      .WithError(Error::New("boom"))
      .Error("fence failed");
  EXPECT_EQ(fx.out->Contents(),
            R"({"devices":["sda","sdb"],"error":"boom","level":"error","msg":"fence failed",)"
            R"("subsys":"monitor","time":"2021-03-04T05:06:07+03:00"})"
            "\n");
}

// WithField and WithFields return a new logger and leave the one they are called on unchanged. The
// record "c2" proves it: it is logged after override replaced csid and subsys, and must still show
// csid=1 and subsys=web.
TEST(LoggerTest, ChildFieldsDoNotLeakIntoParent) {
  Fixture fx;
  Logger parent = fx.New(Level::kInfo).WithField("subsys", "web");
  Logger child = parent.WithField("csid", 1);
  Logger override = child.WithFields({{"csid", 2}, {"subsys", "fencer"}});
  parent.Info("p");
  child.Info("c");
  override.Info("o");
  child.Info("c2");
  EXPECT_EQ(fx.out->Contents(),
            "time=\"2021-03-04T02:06:07Z\" level=info msg=p subsys=web\n"
            "time=\"2021-03-04T02:06:07Z\" level=info msg=c csid=1 subsys=web\n"
            "time=\"2021-03-04T02:06:07Z\" level=info msg=o csid=2 subsys=fencer\n"
            "time=\"2021-03-04T02:06:07Z\" level=info msg=c2 csid=1 subsys=web\n");
  EXPECT_EQ(parent.Fields().size(), 1u);
}

// Records below the level are dropped alike through the plain, the formatting and the Log calls,
// so just the "w" and "e" lines may appear.
TEST(LoggerTest, DropsRecordsMoreVerboseThanItsLevel) {
  Fixture fx;
  Logger logger = fx.New(Level::kWarning);
  Logger child = logger.WithField("subsys", "x");
  child.Trace("t");
  child.Debugf("d {}", 1);
  child.Info("i");
  child.Warn("w");
  child.Error("e");
  child.Log(Level::kInfo, "i2");
  EXPECT_EQ(fx.out->Contents(),
            "time=\"2021-03-04T02:06:07Z\" level=warning msg=w subsys=x\n"
            "time=\"2021-03-04T02:06:07Z\" level=error msg=e subsys=x\n");
  EXPECT_TRUE(child.IsLevelEnabled(Level::kWarning));
  EXPECT_FALSE(child.IsLevelEnabled(Level::kInfo));

  // The level belongs to the shared core: set through the root, seen by the
  // child.
  logger.SetLevel(Level::kTrace);
  EXPECT_EQ(child.GetLevel(), Level::kTrace);
  EXPECT_TRUE(child.IsLevelEnabled(Level::kTrace));
  child.Tracef("t {}", 1);
  // The earlier warning and error lines are still in the writer, so only the tail is compared.
  EXPECT_TRUE(fx.out->Contents().ends_with("level=trace msg=\"t 1\" subsys=x\n"));
}

// Output and formatter are shared as the level is. Both are replaced through the root after the
// child was made, yet the child's record goes to the new writer as JSON and the old writer stays
// empty.
TEST(LoggerTest, SetOutputAndFormatterApplyToChildren) {
  Fixture fx;
  Logger root = fx.New(Level::kInfo);
  Logger child = root.WithField("k", "v");
  auto second = std::make_shared<io::StringWriter>();
  root.SetOutput(second);
  root.SetFormatter(std::make_shared<JSONFormatter>());
  child.Info("m");
  EXPECT_EQ(fx.out->Contents(), "");
  EXPECT_EQ(second->Contents(),
            R"({"k":"v","level":"info","msg":"m","time":"2021-03-04T02:06:07Z"})"
            "\n");
}

// Fails the first `failures` writes, then records like a StringWriter.
class FlakyWriter : public io::Writer {
 public:
  explicit FlakyWriter(int failures) : failures_(failures) {}
  Error Write(std::string_view data) override {
    // A refused call uses up one failure and leaves buf_ untouched, so with failures = 1 the
    // second Write succeeds.
    if (failures_ > 0) {
      --failures_;
      return Error::New("can't open new logfile: permission denied");
    }
    buf_.append(data);
    return {};
  }
  std::string buf_;

 private:
  int failures_;
};

// The first record's Write fails and is reported at once, with one record waiting. The second
// arrives at the same clock time, inside the retry interval, so it joins the queue without a try
// or another report. Once the interval has passed, the third record triggers a try that writes the
// waiting lines ahead of it.
TEST(LoggerTest, ReportsFailedWritesAndGoesOn) {
  Fixture fx;
  auto flaky = std::make_shared<FlakyWriter>(1);
  Logger logger = fx.New(Level::kInfo);
  logger.SetOutput(flaky);
  logger.Info("waits");
  logger.Info("waits too");
  EXPECT_EQ(fx.stderrOut->Contents(),
            "Failed to write to log, can't open new logfile: permission denied "
            "(0 lines lost, 1 waiting)\n");
  EXPECT_EQ(flaky->buf_, "") << "no try before the retry interval";
  fx.clock.t.instant += kLogRetryInterval;
  logger.Info("then");
  // Stamps show when a record was logged, not when it was written: the waiting lines keep
  // 02:06:07, and the last has 02:06:17 because the clock moved on by 10 s.
  EXPECT_EQ(flaky->buf_,
            "time=\"2021-03-04T02:06:07Z\" level=info msg=waits\n"
            "time=\"2021-03-04T02:06:07Z\" level=info msg=\"waits too\"\n"
            "time=\"2021-03-04T02:06:17Z\" level=info msg=then\n");
}

// An output on a file system that fills up and is freed again: while full,
// every Write fails and nothing reaches it.
class FullDiskWriter : public io::Writer {
 public:
  Error Write(std::string_view data) override {
    // Counted before the check, so refused attempts are included, while lines grows only on
    // success.
    ++tries;
    if (full) return Error::New("write /var/log/x.log: No space left on device");
    lines.push_back(std::string(data));
    return {};
  }
  bool full = false;
  int tries = 0;
  std::vector<std::string> lines;  // one per Write
};

TEST(LoggerTest, RecordsWaitWhileTheOutputFailsAndFollowInOrder) {
  Fixture fx;
  auto disk = std::make_shared<FullDiskWriter>();
  Logger logger = fx.New(Level::kInfo);
  logger.SetOutput(disk);
  logger.Info("r0");
  disk->full = true;
  // One record a second for three minutes: a try every 10 s, a report a
  // minute.
  for (int i = 1; i <= 180; ++i) {
    logger.Info(fmt::format("r{}", i));
    fx.clock.t.instant += 1s;
  }
  // One write for r0, then tries at seconds 0, 10 and so on up to 170 of the loop: 1 + 18 = 19.
  EXPECT_EQ(disk->tries, 1 + 180 / 10);
  // Record r1 is logged at second 0, r61 at second 60 and r121 at second 120. Reports fall on
  // those seconds, just after the record has joined the queue, which gives 1, 61 and 121 waiting.
  EXPECT_EQ(fx.stderrOut->Contents(),
            "Failed to write to log, write /var/log/x.log: No space left on device "
            "(0 lines lost, 1 waiting)\n"
            "Failed to write to log, write /var/log/x.log: No space left on device "
            "(0 lines lost, 61 waiting)\n"
            "Failed to write to log, write /var/log/x.log: No space left on device "
            "(0 lines lost, 121 waiting)\n");
  // The clock now stands at second 180, ten seconds after the last try, so r181 triggers a new one
  // that empties the queue.
  disk->full = false;
  logger.Info("r181");
  // r0 to r181 make 182 entries: records that waited together are still handed over in one Write
  // each.
  ASSERT_EQ(disk->lines.size(), 182u);
  for (int i = 0; i <= 181; ++i) {
    EXPECT_NE(disk->lines[i].find(fmt::format("msg=r{}\n", i)), std::string::npos)
        << disk->lines[i];
  }
  // Back to one Write per record.
  logger.Info("r182");
  EXPECT_EQ(disk->lines.size(), 183u);
}

TEST(LoggerTest, BeyondTheLimitTheOldestWaitingRecordsAreLostAndCounted) {
  Fixture fx;
  auto disk = std::make_shared<FullDiskWriter>();
  disk->full = true;
  Logger logger = fx.New(Level::kInfo);
  logger.SetOutput(disk);
  const std::size_t extra = 25;
  // The clock stands still, so r0 causes the one failed try and the rest just queue. With 25
  // records beyond the limit, r0 to r24 are dropped to make room.
  for (std::size_t i = 0; i < kLogWaitingRecords + extra; ++i) logger.Info(fmt::format("r{}", i));
  fx.clock.t.instant += kLogReportInterval;
  logger.Info("last");
  const std::string report = fx.stderrOut->Contents();
  // "last" joins the full queue before the report is made and pushes out r25, so 25 + 1 = 26 lines
  // are lost while the queue stays at its limit.
  EXPECT_NE(
      report.find(fmt::format("({} lines lost, {} waiting)\n", extra + 1, kLogWaitingRecords)),
      std::string::npos)
      << report;
  disk->full = false;
  fx.clock.t.instant += kLogRetryInterval;
  logger.Info("after");
  // "after" joined the full queue before the try, so one more went.
  ASSERT_EQ(disk->lines.size(), kLogWaitingRecords);
  // By now r0 to r26 are gone: 25 in the loop, one for "last" and one for "after". The oldest
  // survivor is r27, which is extra + 2.
  EXPECT_NE(disk->lines.front().find(fmt::format("msg=r{}\n", extra + 2)), std::string::npos)
      << disk->lines.front();
  EXPECT_NE(disk->lines.back().find("msg=after\n"), std::string::npos);
}

TEST(LoggerTest, AnOversizedRecordIsLostRatherThanKept) {
  Fixture fx;
  auto disk = std::make_shared<FullDiskWriter>();
  disk->full = true;
  Logger logger = fx.New(Level::kInfo);
  logger.SetOutput(disk);
  logger.Info("small");
  // The message alone is as long as the byte limit, so the formatted line exceeds it. It must be
  // dropped itself, without pushing out "small".
  logger.Info(std::string(kLogWaitingBytes, 'x'));
  disk->full = false;
  fx.clock.t.instant += kLogReportInterval;
  logger.Info("next");
  ASSERT_EQ(disk->lines.size(), 2u) << "the small record waited, the huge one did not";
  EXPECT_NE(disk->lines[0].find("msg=small"), std::string::npos);
}

// A writer that is not safe for concurrent use: the logger must serialise
// calls to it (ThreadSanitizer reports it otherwise) and hand it whole lines.
class CallRecorder : public io::Writer {
 public:
  // Copies the bytes out of the view, one entry per Write, so tests can count the calls as well as
  // compare their text.
  Error Write(std::string_view data) override {
    calls.emplace_back(data);
    return {};
  }
  std::vector<std::string> calls;
};

TEST(LoggerTest, ConcurrentRecordsStayWholeLines) {
  constexpr int kThreads = 6;
  constexpr int kRecords = 300;
  auto out = std::make_shared<CallRecorder>();
  Logger root(Options{.level = Level::kInfo,
                      .formatter = std::make_shared<TextFormatter>(TerminalMode::kNever),
                      .output = out,
                      .now = [] {
                        return Timestamp{kInstant, 0s};
                      }});
  {
    // The threads join when this vector is destroyed at the end of the block. Only then may calls
    // be read without a race.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread takes its own copy of the logger, but the copies share the root's output and
      // so compete for one writer.
      threads.emplace_back([root, t] {
        Logger l = root.WithField("thread", t);
        for (int i = 0; i < kRecords; ++i) {
          l.WithField("i", i).Infof("record with a longer message {}", std::string(50, 'x'));
        }
      });
    }
  }
  // Without a Batch a record is one Write, so 6 * 300 = 1800 calls are expected.
  ASSERT_EQ(out->calls.size(), static_cast<size_t>(kThreads * kRecords));
  std::map<int, int> nextPerThread;
  const std::string msgPart =
      "level=info msg=\"record with a longer message " + std::string(50, 'x') + "\" i=";
  for (const std::string& call : out->calls) {
    // The first newline must also be the last byte, so a torn line or two joined records fail
    // here.
    ASSERT_EQ(call.find('\n'), call.size() - 1) << call;
    const size_t at = call.find(msgPart);
    ASSERT_NE(at, std::string::npos) << call;
    int i = 0, t = 0;
    // Sorted keys put i before thread. The map starts the expected i of a new thread at 0, so a
    // gap, a repeat or a swap within a thread fails the next check.
    ASSERT_EQ(std::sscanf(call.c_str() + at + msgPart.size(), "%d thread=%d\n", &i, &t), 2) << call;
    EXPECT_EQ(i, nextPerThread[t]++) << "records of one thread keep their order";
  }
  EXPECT_EQ(nextPerThread.size(), static_cast<size_t>(kThreads));
}

// A record's own fields give the line that a child with those fields gives,
// in both forms.
TEST(LoggerTest, RecordFieldsWriteWhatAChildWrites) {
  struct Case {
    const char* name;
    // The arrays behind these lists live as long as cases, because the table is brace-initialised
    // in place. A Case copied out of it would not keep them alive.
    std::initializer_list<Field> fields;
    const char* wantText;  // after the time
  };
  const Case cases[] = {
      {"sorted", {{"csid", "7"}, {"device", "sda"}}, "csid=7 device=sda subsys=analyzer"},
      {"none", {}, "subsys=analyzer"},
      {"replacing the handle's", {{"subsys", "web"}}, "subsys=web"},
      {"after the handle's", {{"zone", 1}}, "subsys=analyzer zone=1"},
      {"unsorted", {{"node", "n 1"}, {"csid", 7}}, "csid=7 node=\"n 1\" subsys=analyzer"},
      {"repeated key, the last wins", {{"csid", 1}, {"csid", 2}}, "csid=2 subsys=analyzer"},
      {"reserved key", {{"msg", "x"}, {"a", true}}, "a=true fields.msg=x subsys=analyzer"},
  };
  for (const Case& c : cases) {
    for (bool json : {false, true}) {
      Fixture fx;
      // The cast gives both branches of the conditional one type; the two concrete shared_ptr
      // types do not convert to each other.
      std::shared_ptr<const Formatter> formatter =
          json ? std::shared_ptr<const Formatter>(std::make_shared<JSONFormatter>())
               : std::make_shared<TextFormatter>(TerminalMode::kNever);
      Logger logger = fx.New(Level::kDebug, formatter).WithField("subsys", "analyzer");
      // The same fields go once with the record and once through a child, giving two lines that
      // must match byte for byte.
      logger.LogWithf(Level::kDebug, c.fields, "health {}", 0.5);
      logger.WithFields(c.fields).Debugf("health {}", 0.5);
      const std::string out = fx.out->Contents();
      const size_t nl = out.find('\n');
      ASSERT_NE(nl, std::string::npos) << c.name;
      // Comparing the first line with everything after it also fails if there are more or fewer
      // than two records.
      EXPECT_EQ(out.substr(0, nl + 1), out.substr(nl + 1)) << c.name << (json ? " json" : "");
      if (!json) {
        EXPECT_EQ(out.substr(0, nl + 1),
                  std::string("time=\"2021-03-04T02:06:07Z\" level=debug msg=\"health 0.5\" ") +
                      c.wantText + "\n")
            << c.name;
      }
    }
  }
  // Below the level nothing is written.
  Fixture fx;
  Logger logger = fx.New(Level::kInfo);
  logger.LogWith(Level::kDebug, {{"csid", 1}}, "dropped");
  logger.LogWithf(Level::kTrace, {{"csid", 1}}, "dropped {}", 2);
  EXPECT_EQ(fx.out->Contents(), "");
}

// Records of a Batch reach the output in one Write when it ends, in order
// and whole; nested Batches of the same root add nothing; other roots and
// other threads are not held back.
TEST(BatchTest, HandsRecordsOverAtItsEnd) {
  Fixture fx;
  auto calls = std::make_shared<CallRecorder>();
  Logger root = fx.New(Level::kInfo);
  root.SetOutput(calls);
  Logger child = root.WithField("subsys", "analyzer");
  auto otherOut = std::make_shared<CallRecorder>();
  Logger otherRoot(Options{.level = Level::kInfo,
                           .formatter = std::make_shared<TextFormatter>(TerminalMode::kNever),
                           .output = otherOut,
                           .now = fx.clock.Func()});
  {
    Batch batch(root);
    child.Info("one");
    {
      // Made from a child, yet nested, because child and root share one core. Its end leaves "one"
      // and "two" gathered in the outer Batch.
      Batch inner(child);
      root.LogWith(Level::kWarning, {{"csid", 3}}, "two");
    }
    EXPECT_TRUE(calls->calls.empty()) << "the inner Batch hands nothing over";
    otherRoot.Info("other root");
    EXPECT_EQ(otherOut->calls.size(), 1u);
    // The join waits for the record, so the calls can be checked at once. Gathering is per thread:
    // this line reaches the writer ahead of "one" and "two", which were logged earlier.
    std::jthread([root] { root.Info("other thread"); }).join();
    ASSERT_EQ(calls->calls.size(), 1u);
    EXPECT_EQ(calls->calls[0], "time=\"2021-03-04T02:06:07Z\" level=info msg=\"other thread\"\n");
    child.Debug("below the level");
    child.Info("three");
  }
  ASSERT_EQ(calls->calls.size(), 2u);
  EXPECT_EQ(calls->calls[1],
            "time=\"2021-03-04T02:06:07Z\" level=info msg=one subsys=analyzer\n"
            "time=\"2021-03-04T02:06:07Z\" level=warning msg=two csid=3\n"
            "time=\"2021-03-04T02:06:07Z\" level=info msg=three subsys=analyzer\n");
  root.Info("after");
  EXPECT_EQ(calls->calls.size(), 3u) << "without a Batch every record is written at once";

  // An empty Batch writes nothing.
  { Batch empty(root); }
  EXPECT_EQ(calls->calls.size(), 3u);
}

// Unwinding destroys the Batch before the handler runs, and the gathered record is written then.
TEST(BatchTest, HandsOverWhenLeftByAnException) {
  Fixture fx;
  Logger logger = fx.New(Level::kInfo);
  try {
    Batch batch(logger);
    logger.Info("before the throw");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(fx.out->Contents(),
            "time=\"2021-03-04T02:06:07Z\" level=info msg=\"before the throw\"\n");
}

// Gathered records are handed over whenever they reach kBatchBytes, in whole
// lines, so a long batch holds back little.
TEST(BatchTest, HandsOverFullBuffersInWholeLines) {
  Fixture fx;
  auto calls = std::make_shared<CallRecorder>();
  Logger logger = fx.New(Level::kInfo);
  logger.SetOutput(calls);
  const std::string filler(200, 'x');
  int records = 0;
  {
    Batch batch(logger);
    while (calls->calls.size() < 2) logger.Infof("record {} {}", records++, filler);
    // The loop stops as the second buffer goes out, which leaves the Batch empty. This record
    // stays gathered until the block ends and makes up the third call.
    logger.Infof("record {} {}", records++, filler);
    EXPECT_EQ(calls->calls.size(), 2u);
  }
  ASSERT_EQ(calls->calls.size(), 3u);
  int next = 0;
  for (std::size_t i = 0; i < calls->calls.size(); ++i) {
    const std::string& call = calls->calls[i];
    ASSERT_TRUE(call.ends_with('\n'));
    if (i < 2) {
      EXPECT_GE(call.size(), Batch::kBatchBytes);
      // A line here takes 254 bytes plus the digits of its number, so under 300. A handover at the
      // first record to reach the limit therefore stays below kBatchBytes + 300.
      EXPECT_LT(call.size(), Batch::kBatchBytes + 300) << "handed over at the first record past it";
    }
    // Steps from one line start to the next. This relies on the check above that the call ends in
    // a newline: without one, find would return npos and adding 1 would start again at 0.
    for (std::size_t at = 0; at < call.size(); at = call.find('\n', at) + 1) {
      // The quoted time takes 27 bytes, level=info 10, and a space follows each, so msg starts 39
      // bytes into the line.
      EXPECT_EQ(call.find(fmt::format("msg=\"record {} x", next++), at), at + 39) << at;
    }
  }
  EXPECT_EQ(next, records);
  EXPECT_EQ(calls->calls[2].size(), calls->calls[2].find('\n') + 1) << "the last record alone";
}

TEST(BatchTest, AFailedWriteOfABatchKeepsItsRecordsWaiting) {
  Fixture fx;
  auto flaky = std::make_shared<FlakyWriter>(1);
  Logger logger = fx.New(Level::kInfo);
  logger.SetOutput(flaky);
  {
    Batch batch(logger);
    logger.Info("waits 1");
    logger.Info("waits 2");
  }
  // The Batch ends in one failed Write, yet the report counts its two records separately.
  EXPECT_EQ(fx.stderrOut->Contents(),
            "Failed to write to log, can't open new logfile: permission denied "
            "(0 lines lost, 2 waiting)\n");
  fx.clock.t.instant += kLogRetryInterval;
  logger.Info("then");
  EXPECT_EQ(flaky->buf_,
            "time=\"2021-03-04T02:06:07Z\" level=info msg=\"waits 1\"\n"
            "time=\"2021-03-04T02:06:07Z\" level=info msg=\"waits 2\"\n"
            "time=\"2021-03-04T02:06:17Z\" level=info msg=then\n");
}

// Threads writing in Batches at once: every Write holds whole lines, no
// record is lost or repeated, and each thread's records keep their order.
TEST(BatchTest, ConcurrentBatchesStayWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kBatches = 3;
  constexpr int kRecords = 400;  // about 60 KiB per batch, so some fill up
  auto out = std::make_shared<CallRecorder>();
  Logger root(Options{.level = Level::kInfo,
                      .formatter = std::make_shared<TextFormatter>(TerminalMode::kNever),
                      .output = out,
                      .now = [] {
                        return Timestamp{kInstant, 0s};
                      }});
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([root, t] {
        Logger l = root.WithField("thread", t);
        // Runs on across the thread's batches, so the order check below also covers the step from
        // one batch to the next.
        int i = 0;
        for (int b = 0; b < kBatches; ++b) {
          Batch batch(l);
          for (int r = 0; r < kRecords; ++r, ++i) {
            l.LogWithf(Level::kInfo, {{"i", i}}, "record {}", std::string(100, 'y'));
          }
        }
      });
    }
  }
  std::map<int, int> nextPerThread;
  // A call can hold many lines, and calls from different threads may alternate, so each call is
  // walked line by line.
  for (const std::string& call : out->calls) {
    ASSERT_TRUE(call.ends_with('\n'));
    std::size_t at = 0;
    while (at < call.size()) {
      const std::size_t nl = call.find('\n', at);
      int i = 0, t = 0;
      const std::size_t fieldsAt = call.find("\" i=", at);
      // npos is the largest size_t, so this fails both when the field is absent and when the match
      // lies in a later line.
      ASSERT_LT(fieldsAt, nl) << call.substr(at, nl - at);
      ASSERT_EQ(std::sscanf(call.c_str() + fieldsAt, "\" i=%d thread=%d\n", &i, &t), 2);
      EXPECT_EQ(i, nextPerThread[t]++) << "records of one thread keep their order";
      at = nl + 1;
    }
  }
  ASSERT_EQ(nextPerThread.size(), static_cast<size_t>(kThreads));
  // The order check cannot notice records missing at the end of a thread's run; the total of 3 *
  // 400 = 1200 does.
  for (const auto& [t, n] : nextPerThread) EXPECT_EQ(n, kBatches * kRecords) << t;
}

// With no formatter given, the form depends on the output: short and coloured on a terminal, the
// long form on a pipe. The same logger is switched from one to the other to show that the choice
// follows SetOutput.
TEST(LoggerTest, TerminalOutputGetsTheShortForm) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  // Systems that offer no pseudo terminal skip the test instead of failing it.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo terminal available";
  }
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);

  Logger logger(Options{.output = std::make_shared<io::FdWriter>(slave), .now = [] {
                          return Timestamp{kInstant, 0s};
                        }});
  logger.WithField("csid", 5).Info("on a terminal");
  logger.SetOutput(std::make_shared<io::FdWriter>(fds[1]));
  logger.Info("on a pipe");

  // Both records are short enough to wait in kernel buffers, so a single thread can write first
  // and read afterwards.
  char buf[512];
  const ssize_t n = read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The escape sequences switch a colour on and off around the level. Only the start of the line
  // is compared.
  const std::string_view want = "\x1b[36mINFO\x1b[0m[0000] on a terminal";
  EXPECT_EQ(std::string(buf, n).substr(0, want.size()), want);
  const ssize_t m = read(fds[0], buf, sizeof buf);
  // A failed read returns -1, which must not be turned into a string length.
  EXPECT_EQ(std::string(buf, m > 0 ? m : 0),
            "time=\"2021-03-04T02:06:07Z\" level=info msg=\"on a pipe\"\n");
  close(fds[0]);
  close(fds[1]);
  close(slave);
  close(master);
}

TEST(LoggerDeathTest, FatalWritesThenExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches the pattern against the child's stderr. Options names no output, so this
  // also shows that the default one ends up there.
  EXPECT_EXIT(
      {
        Logger logger(Options{.formatter = std::make_shared<TextFormatter>(TerminalMode::kNever)});
        logger.WithField("subsys", "main").Fatal("cannot go on");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"cannot go on\" subsys=main");
}

// A fatal or panic record ends the process with what its thread's Batch
// gathered written first.
TEST(LoggerDeathTest, FatalAndPanicInABatchWriteWhatWasGathered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Neither exiting nor aborting runs the destructors of local objects, so the Batch cannot hand
  // over by itself here. The pattern requires the gathered line ahead of the fatal one.
  EXPECT_EXIT(
      {
        Logger logger(Options{.formatter = std::make_shared<TextFormatter>(TerminalMode::kNever)});
        Batch batch(logger);
        logger.Info("gathered first");
        logger.Fatal("cannot go on");
      },
      ::testing::ExitedWithCode(1), "msg=\"gathered first\"\n.*level=fatal msg=\"cannot go on\"");
  // Unlike the case above, this accepts a death by signal, which is how an abort ends the process.
  EXPECT_DEATH(
      {
        Logger logger(Options{.formatter = std::make_shared<TextFormatter>(TerminalMode::kNever)});
        Batch batch(logger);
        logger.Info("gathered first");
        logger.Panic("broken invariant");
      },
      "msg=\"gathered first\"\n.*level=panic msg=\"broken invariant\"");
}

TEST(LoggerDeathTest, PanicWritesThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Logger logger(Options{.formatter = std::make_shared<TextFormatter>(TerminalMode::kNever)});
        logger.Panicf("broken invariant {}", 7);
      },
      "level=panic msg=\"broken invariant 7\"");
}

}  // namespace
}  // namespace diskmon::log
