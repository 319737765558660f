#include "pkg/state/alert_memory_keeper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/analyzer/analyzer.h"
#include "pkg/events/matchers/matchers.h"
#include "pkg/platform/fsutil/atomic_file.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/state/alert_memory.h"
#include "pkg/watch/queue.h"

namespace diskmon::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// (csid, device, alert) of each alert the memory holds, in Entries order.
std::vector<std::string> held(const analyzer::AlertMemory& m) {
  std::vector<std::string> out;
  for (const analyzer::RememberedAlert& r : m.Entries()) {
    out.push_back(std::to_string(r.CSID) + " " + r.Alert.String());
  }
  return out;
}

class AlertMemoryKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keeper-test-XXXXXX";
    dir = mkdtemp(tmpl);
    path = AlertMemoryPath(dir, "dc1");
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string dir, path;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = WithClock(Context::Background(), clock);
  std::shared_ptr<io::StringWriter> out = std::make_shared<io::StringWriter>();
  log::Logger log{log::Options{.output = out}};
};

// Save writes only what changed; a fresh memory loads what was saved, less
// what is older than 7 days by then.
TEST_F(AlertMemoryKeeperTest, SavedMemoryLoadsIntoAFreshOne) {
  analyzer::AlertMemory memory;
  AlertMemoryKeeper keeper(log, path, memory);
  keeper.Save();
  EXPECT_FALSE(fs::exists(path)) << "an unchanged empty memory is not written";

  const TimePoint first = clock->Now();
  ASSERT_TRUE(memory.RegisterAlert(ctx, 7, "sda", analyzer::kAlertSlowDisk).has_value());
  clock->Advance(std::chrono::hours(24));
  ASSERT_TRUE(memory.RegisterAlert(ctx, 9, "", analyzer::kAlertFailedCS).has_value());
  keeper.Save();
  auto written = DecodeAlertMemory(readFile(path), clock->Now());
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  ASSERT_EQ(written->size(), 2u);
  EXPECT_EQ((*written)[0].Time, first);
  EXPECT_EQ((*written)[1].Alert, analyzer::kAlertFailedCS);

  // Nothing changed since: nothing written.
  fs::remove(path);
  keeper.Save();
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(memory.RegisterAlert(ctx, 7, "sdb", analyzer::kAlertSlowDisk).has_value());
  keeper.Save();
  ASSERT_TRUE(fs::exists(path));

  // A restart 7 days and a second after the first alert: that one is gone.
  analyzer::AlertMemory restarted;
  AlertMemoryKeeper again(log, path, restarted);
  again.Load(first + analyzer::kAlertMemory + 1s);
  EXPECT_EQ(held(restarted), (std::vector<std::string>{"7 sdb Slow Disk", "9  Failed CS"}));
  EXPECT_NE(out->Contents().find(
                "level=info msg=\"Restored the alert memory\" alerts=2 file=" + path + "\n"),
            std::string::npos)
      << out->Contents();
  // What was loaded is what the file holds: not written again.
  fs::remove(path);
  again.Save();
  EXPECT_FALSE(fs::exists(path)) << "the loaded memory was written back unchanged";
}

// A missing file leaves the memory empty and says nothing; a file that does
// not hold (truncated, another format version) is moved aside with a
// warning, and the memory stays empty.
TEST_F(AlertMemoryKeeperTest, FileThatDoesNotHoldIsMovedAside) {
  struct Case {
    const char* what;
    std::string text;  // empty: no file
    std::string error;
  };
  const Case cases[] = {
      {"missing", "", ""},
      {"truncated", "{\"version\":1,\"alerts\":[\n{\"time\":\"2026-12-16T21:02:12Z\",\"al", "?"},
      {"newer", "{\"version\":2,\"alerts\":[]}\n",
       "format version 2 is newer than this program's 1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    fs::remove_all(dir + "/dc1");
    out = std::make_shared<io::StringWriter>();
    log.SetOutput(out);
    if (!tc.text.empty()) {
      ASSERT_FALSE(fsutil::MakeDirs(dir + "/dc1"));
      std::ofstream(path) << tc.text;
    }
    analyzer::AlertMemory memory;
    AlertMemoryKeeper keeper(log, path, memory);
    keeper.Load(clock->Now());
    EXPECT_TRUE(memory.Entries().empty());
    EXPECT_FALSE(fs::exists(path));
    if (tc.text.empty()) {
      EXPECT_EQ(out->Contents(), "");
      continue;
    }
    EXPECT_EQ(readFile(path + ".corrupt"), tc.text);
    const std::string logged = out->Contents();
    EXPECT_NE(logged.find("level=warning msg=\"Unreadable alert memory moved aside\" error="),
              std::string::npos)
        << logged;
    if (tc.error != "?") {
      EXPECT_NE(logged.find(tc.error), std::string::npos) << logged;
    }
    EXPECT_NE(logged.find(" file=" + path + " moved_to=" + path + ".corrupt\n"), std::string::npos)
        << logged;

    // The next change is written afresh.
    ASSERT_TRUE(memory.RegisterAlert(ctx, 3, "sdc", analyzer::kAlertSlowCS).has_value());
    keeper.Save();
    auto written = DecodeAlertMemory(readFile(path), clock->Now());
    ASSERT_TRUE(written.has_value()) << written.error().Text();
    EXPECT_EQ(written->size(), 1u);
  }
}

// A write that fails is logged and tried again at the next Save, also when
// the memory has not changed since.
TEST_F(AlertMemoryKeeperTest, FailedWriteIsTriedAgain) {
  std::ofstream(dir + "/dc1") << "a file where the folder should be";
  analyzer::AlertMemory memory;
  AlertMemoryKeeper keeper(log, path, memory);
  ASSERT_TRUE(memory.RegisterAlert(ctx, 3, "sdc", analyzer::kAlertSlowCS).has_value());
  keeper.Save();
  EXPECT_NE(out->Contents().find("level=error msg=\"Failed to save the alert memory\" error="),
            std::string::npos)
      << out->Contents();
  EXPECT_NE(out->Contents().find(" file=" + path + "\n"), std::string::npos) << out->Contents();

  fs::remove(dir + "/dc1");
  keeper.Save();
  auto written = DecodeAlertMemory(readFile(path), clock->Now());
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  ASSERT_EQ(written->size(), 1u);
  EXPECT_EQ((*written)[0].CSID, 3);
}

// A watcher of CS records that reports each subscription.
class recordSource final : public watch::Watcher {
 public:
  Result<Chan<events::Event>> Watch(const Context& ctx,
                                    std::shared_ptr<events::Matcher> matcher) override {
    auto stream = queue.Watch(ctx, std::move(matcher));
    subscribed.TrySend(Unit{});
    return stream;
  }
  watch::Queue queue;
  Chan<Unit> subscribed{1};
};

// A slow CS: its one device gets a "Slow CS" alert from the registered
// checkers.
events::Event slowCS(int64_t id) {
  auto cs = std::make_shared<monitor::CS>(monitor::newCS(id));
  cs->NodeName = "node-1";
  cs->NodeID = *uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  cs->Devices = {"sda"};
  cs->Metrics.Set("cs_op_time", monitor::MetricSingleValue{"The mean time per IO request", 0.4});
  return events::Event::Make(std::shared_ptr<const monitor::CS>(std::move(cs)));
}

// One run of the service's Analyzer with its memory kept at path, as the
// service assembles it.
struct analyzerRun {
  analyzerRun(const log::Logger& log, const std::string& configPath, const std::string& path,
              const Context& ctx, TimePoint now) {
    auto a = analyzer::New(log, registry, configPath, source);
    EXPECT_TRUE(a.has_value()) << a.error().Text();
    an = std::move(*a);
    keeper = std::make_shared<AlertMemoryKeeper>(log, path, an->AlertRegistry());
    keeper->Load(now);
    an->SetAfterBatch([k = keeper, b = batches] {
      k->Save();
      b.TrySend(Unit{});
    });
    auto stream = an->Watch(ctx, events::matchers::All());
    EXPECT_TRUE(stream.has_value());
    alerts = *stream;
    auto [run, cancel] = WithCancel(ctx);
    stop = cancel;
    thread = std::jthread([this, run = run] { result = an->Run(run); });
    EXPECT_TRUE(source->subscribed.Recv().has_value());
  }
  ~analyzerRun() {
    stop();
    thread.join();
    EXPECT_EQ(result, ErrCanceled());
  }

  // The CS of the next alert published.
  int64_t nextAlertCS(const Context& ctx) {
    auto [deadline, cancel] = WithTimeout(ctx, 10s);
    events::Event ev;
    if (Select(Recv(alerts, &ev), Recv(deadline.Done())) != 0) return -1;
    return (*ev.As<std::shared_ptr<const analyzer::Alert>>())->CS->ID;
  }

  metrics::Registry registry;
  std::shared_ptr<recordSource> source = std::make_shared<recordSource>();
  std::shared_ptr<analyzer::Analyzer> an;
  std::shared_ptr<AlertMemoryKeeper> keeper;
  Chan<Unit> batches{1};
  Chan<events::Event> alerts{0};
  CancelFunc stop;
  Error result;
  std::jthread thread;
};

// A restart within 7 days lets out again none of what the run before let
// out: the alerts are not published, so neither the alert log nor the fencer
// sees them; a new condition still is.
TEST_F(AlertMemoryKeeperTest, RestartDoesNotLetOutAgainWhatWasLetOut) {
  ASSERT_FALSE(analyzer::RegisterCheckers());
  const std::string config = dir + "/analyzers.yml";
  std::ofstream(config) << "";
  {
    analyzerRun first(log, config, path, ctx, clock->Now());
    ASSERT_FALSE(first.source->queue.Publish(ctx, slowCS(11)));
    EXPECT_EQ(first.nextAlertCS(ctx), 11);
    ASSERT_TRUE(first.batches.Recv().has_value());
  }
  ASSERT_TRUE(fs::exists(path));

  clock->Advance(std::chrono::hours(6 * 24));
  analyzerRun second(log, config, path, ctx, clock->Now());
  EXPECT_EQ(held(second.an->AlertRegistry()), (std::vector<std::string>{"11 sda Slow CS"}));
  ASSERT_FALSE(second.source->queue.Publish(ctx, slowCS(11)));
  ASSERT_FALSE(second.source->queue.Publish(ctx, slowCS(12)));
  EXPECT_EQ(second.nextAlertCS(ctx), 12) << "CS 11's alert was let out again";
}

}  // namespace
}  // namespace diskmon::state
