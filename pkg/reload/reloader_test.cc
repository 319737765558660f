/*
 * Runs a Reloader against a real file, analyzer and metrics, with a fake clock and a log kept in
 * memory. The fixture writes a valid file, builds the analyzer from it and records the start's
 * load. The main test then changes the file, sends a request and waits on the served channel,
 * which the hook fills, before it looks at the rules and metrics. The log is checked as a whole
 * after Run has returned.
 */
#include "pkg/reload/reloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/platform/io/writer.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/watch/queue.h"

namespace diskmon::reload {
namespace {

using namespace std::chrono_literals;

// The two reload metrics as Collect gives them: successful, timestamp.
std::pair<double, double> values(const ReloadMetrics& m) {
  // No load recorded here gives -1, so a family missing from Collect shows up in the comparison.
  std::pair<double, double> out{-1, -1};
  for (const prometheus::MetricFamily& f : m.Collect()) {
    EXPECT_EQ(f.metric.size(), 1u) << f.name;
    if (f.metric.empty()) continue;
    if (f.name == kLastReloadSuccessfulMetric) out.first = f.metric[0].gauge.value;
    if (f.name == kLastReloadSuccessTimestampMetric) out.second = f.metric[0].gauge.value;
  }
  return out;
}

double unixSeconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

class ReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/reloader-test-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/analyzers.yml";
    write("Slow CS: {latency: {ok: 0.03, fatal: 0.3}}\n");
    auto a = analyzer::New(log, registry, path, std::shared_ptr<watch::Watcher>(watch::NewQueue()));
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    an = std::move(*a);
    // As the service does: the start's load counts.
    metrics->Succeeded(kStart);
    reloader = std::make_unique<Reloader>(log, requests, an, path, metrics);
    reloader->SetServedHookForTest([this](const Error& err) { served.Send(err); });
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // request is sent.
  void write(std::string_view text) { std::ofstream(path, std::ios::trunc) << text; }

  double slowCSOk() const { return an->GetRules()->analyzersConfig.SlowCS.Latency.Ok; }

  const TimePoint kStart = TimePoint(1797454932s);
  std::string dir, path;
  // Members are initialized in the order they are declared: clock must stay before ctx, and out
  // before log, as the later one is built from the earlier.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = WithClock(Context::Background(), clock);
  std::shared_ptr<io::StringWriter> out = std::make_shared<io::StringWriter>();
  log::Logger log{log::Options{.output = out}};
  metrics::Registry registry;
  std::shared_ptr<analyzer::Analyzer> an;
  std::shared_ptr<ReloadMetrics> metrics = std::make_shared<ReloadMetrics>();
  // Room for one value lets a request be sent before Run is there to receive it.
  Chan<Unit> requests{1};
  Chan<Error> served{1};
  std::unique_ptr<Reloader> reloader;
};

// Requests served one after another: a valid file is put in force, an
// invalid or missing one changes nothing and says why as a start would; a
// request made before Run is served once it runs.
TEST_F(ReloaderTest, EachRequestReadsTheFileAgain) {
  struct Step {
    const char* what;
    const char* file;  // null: no file
    std::string error;
    double ok;  // Slow CS ok in force after the step
  };
  // Column 25 is where fast starts: "Slow CS: {latency: {ok: " takes up the 24 columns before it.
  // Each failing step expects 0.05, the value the first step put in force.
  const Step steps[] = {
      {"valid", "Slow CS: {latency: {ok: 0.05}}\n", "", 0.05},
      {"invalid", "Slow CS: {latency: {ok: fast}}\n",
       "failed to unmarshal: line 1, column 25: Slow CS > latency > ok: expected a number, found "
       "\"fast\"",
       0.05},
      {"missing", nullptr,
       "failed to read " + path + ": open " + path + ": No such file or directory", 0.05},
      {"valid again, with a key it does not know", "Slow CS: {latency: {ok: 0.07, okay: 1}}\n", "",
       0.07},
  };
  // The first request comes while the service starts, before Run.
  ASSERT_TRUE(requests.TrySend(Unit{}));
  // The file must be in place before the thread starts, because the queued request is served as
  // soon as Run begins.
  write(steps[0].file);
  auto [run, cancel] = WithCancel(ctx);
  Error result;
  std::jthread t([&, run = run] { result = reloader->Run(run); });

  double lastSuccess = unixSeconds(kStart);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.what);
    if (i > 0) {
      if (s.file) {
        write(s.file);
      } else {
        std::filesystem::remove(path);
      }
      // Moving the clock before each request gives every later success a new time, so a stale
      // timestamp would be noticed. The last step succeeds 30 s after the first one.
      clock->Advance(10s);
      requests.Send(Unit{});
    }
    const std::shared_ptr<const analyzer::Rules> before = an->GetRules();
    // The hook sends only after the metrics and the log are written, so receiving here makes the
    // checks below wait for the finished reload.
    std::optional<Error> err = served.Recv();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), s.error);
    EXPECT_EQ(slowCSOk(), s.ok);
    if (s.error.empty()) {
      // The clock has not moved since the request was sent, so this is the same time Run read
      // through its context.
      lastSuccess = unixSeconds(clock->Now());
      EXPECT_EQ(values(*metrics), std::make_pair(1.0, lastSuccess));
    } else {
      // Compares pointers: the very same Rules object must still be in force, not just an equal
      // one.
      EXPECT_EQ(an->GetRules(), before) << "a failed reload replaced the rules";
      EXPECT_EQ(values(*metrics), std::make_pair(0.0, lastSuccess));
    }
  }
  cancel();
  t.join();
  // result is written by the other thread and may be read only after the join.
  EXPECT_EQ(result, ErrCanceled());

  const std::string logged = out->Contents();
  // Four steps log one outcome line each, and the unknown key okay adds a warning: 4 + 1 = 5.
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](char c) { return c == '\n'; }), 5)
      << logged;
  for (const std::string& want : std::vector<std::string>{
           "level=info msg=\"Reloaded analyzers configuration\"\n",
           "level=error msg=\"Failed to reload analyzers configuration\" error=\"failed to "
           "unmarshal: line 1, column 25: Slow CS > latency > ok: expected a number, found "
           "\\\"fast\\\"\"\n",
           "level=error msg=\"Failed to reload analyzers configuration\" error=\"failed to read " +
               path + ": open " + path + ": No such file or directory\"\n",
           "level=warning msg=\"Unknown key in analyzers configuration is ignored\" file=" + path +
               " key=okay line=1 path=\"Slow CS > latency\"\n",
       }) {
    EXPECT_NE(logged.find(want), std::string::npos) << want << "\n" << logged;
  }
}

// Run ends with its context.
TEST_F(ReloaderTest, RunReturnsWhenTheContextEnds) {
  auto [run, cancel] = WithCancel(ctx);
  cancel();
  // With the context already ended and no request queued, Run returns on this thread without a
  // reload, so the metrics still show the load recorded in SetUp.
  EXPECT_EQ(reloader->Run(run), ErrCanceled());
  EXPECT_EQ(values(*metrics), std::make_pair(1.0, unixSeconds(kStart)));
}

}  // namespace
}  // namespace diskmon::reload
