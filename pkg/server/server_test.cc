/*
 * Builds servers through Server::New with temporary files and loopback addresses, then checks what
 * came out: the start error, the gathered metrics, the captured log or the result of Run. Tests of
 * construction stop after New, which starts no component; the others call Run, some with stub
 * components appended behind the real ones. No two servers share a registry, because a metric name
 * that is already registered makes New fail. They do share one temporary directory tree for the
 * analyzer configuration and the alert logs, so a test that changes a file there uses a path of
 * its own or resets it first.
 */
#include "pkg/server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/platform/chan/chan.h"
#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/metrics/gauge.h"

namespace diskmon::server {
namespace {

// The defaults written out, in a file that lives as long as the test binary.
const std::string& analyzersConfig() {
  // The directory has to be declared before the path, whose initializer calls dir.File. Both are
  // initialised once, on the first call, so the file is written a single time and later callers
  // get the same path.
  static const fstest::TempDir dir;
  static const std::string path = [] {
    std::string p = dir.File("analyzers.yml");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p) << "Slow CS: {latency: {ok: 0.03, fatal: 0.3}}\n";
    return p;
  }();
  return path;
}

// A root for alert logs, under the same temporary directory.
std::string alertLogRoot() {
  // For a configuration at /tmp/x/analyzers.yml this gives /tmp/x/alerts/. The trailing slash is
  // needed because Server::New appends the data-centre name by plain concatenation. Nothing is
  // created here.
  return std::filesystem::path(analyzersConfig()).parent_path().string() + "/alerts/";
}

// The registry comes from the caller, so that a test can occupy a metric name beforehand or gather
// from it afterwards. The result is returned unchecked, which lets tests of failing starts read
// the error.
Result<std::unique_ptr<Server>> NewServerResult(std::shared_ptr<metrics::Registry> registry) {
  auto out = std::make_shared<io::StringWriter>();
  Settings settings;
  // Nothing listens there: the watcher's first poll fails, which is fine.
  settings.prometheusURL = *url::Parse("http://127.0.0.1:1");
  settings.registerer = registry;
  settings.gatherer = registry;
  // Port 0 lets the kernel pick a free port, so a server that runs does not collide with another
  // listener.
  settings.listenAddress = "127.0.0.1:0";
  settings.analyzersConfig = analyzersConfig();
  settings.alertLogRoot = alertLogRoot();
  return Server::New(log::Logger(log::Options{.output = out}), settings);
}

// Called without an argument, it makes a fresh registry each time. A failed construction is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
// caller then gets a null pointer.
std::unique_ptr<Server> NewServer(
    std::shared_ptr<metrics::Registry> registry = std::make_shared<metrics::Registry>()) {
  auto s = NewServerResult(std::move(registry));
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// A component that runs until its token ends.
Server::Component Waiting(std::string name, std::atomic<int>* returned) {
  // The stop function is left empty, so the group ends this component by cancelling the run token
  // that Wait blocks on. The counter must outlive Run, and it is atomic because several such
  // components may count from their own threads.
  return {name, name,
          [returned](const Context& run) {
            run.Wait();
            // Counted before returning, so the number is complete once Run has waited for its
            // components.
            ++*returned;
            return run.Err();
          },
          nullptr};
}

TEST(ServerTest, NewRegistersTheComponentsMetrics) {
  auto registry = std::make_shared<metrics::Registry>();
  ASSERT_NE(NewServer(registry), nullptr);
  auto families = registry->Gather();
  ASSERT_TRUE(families.has_value());
  std::vector<std::string> names;
  for (const auto& f : *families) names.push_back(f.name);
  // Sorting makes the comparison independent of the order in which families are gathered. The list
  // is exact: a family added to or dropped from any component has to be changed here too. The
  // disksmon_ name sorts last because 's' follows 'm'.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "diskmon_alert_log_dropped_rows_total", "diskmon_alert_log_write_errors_total",
                "diskmon_alerts_total", "diskmon_config_last_reload_success_timestamp_seconds",
                "diskmon_config_last_reload_successful", "diskmon_fencing_dry_run",
                "diskmon_fencing_enabled", "diskmon_fencing_ill_cses", "diskmon_fencing_limit",
                "diskmon_fencing_runs_total", "diskmon_fencing_skipped_total",
                "diskmon_scrape_last_success_timestamp_seconds", "diskmon_scrapes_dropped_total",
                "disksmon_prometheus_up"}));
}

// The fencer's metrics are registered with the fencer; a name clash fails
// the start naming it.
TEST(ServerTest, FencerMetricsClashNamesTheFencer) {
  auto registry = std::make_shared<metrics::Registry>();
  ASSERT_TRUE(metrics::NewGaugeFamily(*registry, "diskmon_fencing_limit", "taken").has_value());
  auto s = NewServerResult(registry);
  ASSERT_FALSE(s.has_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // two prefixes come from the nested Wrap calls around RegisterMetrics in Server::New.
  EXPECT_EQ(s.error().Text().rfind("fencer.New: metrics.Registerer.Register: ", 0), 0u)
      << s.error().Text();
}

TEST(ServerTest, ConstructionFailureNamesTheComponent) {
  auto registry = std::make_shared<metrics::Registry>();
  // This name belongs to the configuration watcher, the first component built. New therefore
  // returns before it reads the analyzer configuration, and the default paths left in the settings
  // are never used.
  ASSERT_TRUE(metrics::NewGaugeFamily(*registry, "disksmon_prometheus_up", "taken").has_value());
  Settings settings;
  settings.prometheusURL = *url::Parse("http://127.0.0.1:1");
  settings.registerer = registry;
  settings.gatherer = registry;
  auto s = Server::New(log::Logger(log::Options{.output = std::make_shared<io::StringWriter>()}),
                       settings);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text().rfind("promext.NewConfigWatcher: ", 0), 0u) << s.error().Text();
}

// The analyzer comes third; without its configuration the service cannot
// start.
TEST(ServerTest, AnalyzerConfigurationFailureStopsConstruction) {
  // The two cases fail at different steps: a missing file cannot be opened, while a directory
  // opens but cannot be read. The alert logger is built after the analyzer, so its default root is
  // not touched either.
  struct Case {
    std::string configPath;
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent/analyzers.yml",
       "analyzer.New: failed to read /nonexistent/analyzers.yml: open "
       "/nonexistent/analyzers.yml: No such file or directory"},
      {"/tmp", "analyzer.New: failed to read /tmp: read /tmp: Is a directory"},
  };
  for (const Case& tc : cases) {
    auto registry = std::make_shared<metrics::Registry>();
    Settings settings;
    settings.prometheusURL = *url::Parse("http://127.0.0.1:1");
    settings.registerer = registry;
    settings.gatherer = registry;
    settings.analyzersConfig = tc.configPath;
    auto s = Server::New(log::Logger(log::Options{.output = std::make_shared<io::StringWriter>()}),
                         settings);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), tc.error);
  }
}

// The alert logger comes fourth: its file is alerts.csv in the root plus
// the data-centre name (an empty name leaves a double slash, which names the
// root itself), started afresh at construction; a directory that cannot be
// made stops the construction.
TEST(ServerTest, AlertLogDirectoryFollowsTheDataCentre) {
  const std::string root = alertLogRoot();
  for (const std::string dc : {"dc7", ""}) {
    auto registry = std::make_shared<metrics::Registry>();
    Settings settings;
    settings.prometheusURL = *url::Parse("http://127.0.0.1:1");
    settings.registerer = registry;
    settings.gatherer = registry;
    settings.listenAddress = "127.0.0.1:0";
    settings.analyzersConfig = analyzersConfig();
    settings.alertLogRoot = root;
    settings.dcName = dc;
    // Other tests log under the same root with an empty data-centre name. Removing their file
    // first proves that the header read below was written by this construction.
    std::filesystem::remove(root + dc + "/alerts.csv");
    auto s = Server::New(log::Logger(log::Options{.output = std::make_shared<io::StringWriter>()}),
                         settings);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    // Run is never called, so the header must have reached the file during New, while the server
    // still holds its log.
    std::ifstream in(root + dc + "/alerts.csv");
    std::string header;
    ASSERT_TRUE(std::getline(in, header)) << "dc " << dc;
    EXPECT_EQ(header.rfind("CS ID,Node,Device,Status,Time,", 0), 0u) << header;
  }

  auto registry = std::make_shared<metrics::Registry>();
  Settings settings;
  settings.prometheusURL = *url::Parse("http://127.0.0.1:1");
  settings.registerer = registry;
  settings.gatherer = registry;
  settings.analyzersConfig = analyzersConfig();
  // With the data-centre name the target becomes <analyzers.yml>/dc1/. Creating the parents stops
  // at the regular file itself, which is why the expected error names that path without dc1.
  settings.alertLogRoot = analyzersConfig() + "/";  // under a regular file
  settings.dcName = "dc1";
  auto s = Server::New(log::Logger(log::Options{.output = std::make_shared<io::StringWriter>()}),
                       settings);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "logger.New: NewAlertWriter: Logger.Rotate: can't make directories for new logfile: "
            "mkdir " +
                analyzersConfig() + ": Not a directory");
}

TEST(ServerTest, CancelledContextStopsEveryComponent) {
  auto s = NewServer();
  std::atomic<int> returned = 0;
  for (const char* name : {"prom-cfg-watcher", "monitor", "analyzer"}) {
    s->AddComponentForTest(Waiting(name, &returned));
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The token has ended before Run is called, so real and stub components alike start with a
  // cancelled context.
  cancel();
  // As a rule the cancellation itself; a component that could not even
  // subscribe returns it wrapped.
  Error err = s->Run(ctx);
  // Is also looks through wrapped errors, where a plain comparison would accept only the bare
  // cancellation.
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Text();
  // Only the three stubs count themselves; the real components that New built run beside them
  // uncounted.
  EXPECT_EQ(returned, 3);
}

// A component failing on its own (a taken listen address) stops the others;
// the web server's stop sees an already cancelled token.
TEST(ServerTest, FailingComponentStopsTheRestAndIsReported) {
  auto s = NewServer();
  std::atomic<int> returned = 0;
  s->AddComponentForTest(Waiting("monitor", &returned));
  Error bind = Error::New("listen tcp 0.0.0.0:9988: bind: address already in use");
  // Room for one value lets the stop function send without a receiver waiting. The value is
  // collected after Run to show that stop was called.
  Chan<Unit> stopped(1);
  Error stopSaw;
  s->AddComponentForTest({"web", "web",
                          [&](const Context&) {
                            ++returned;
                            return bind;
                          },
                          [&](const Context& run) {
                            // By the time this stop is called, the components before it, which
                            // have no stop function, have been interrupted by cancelling the
                            // shared run token.
                            stopSaw = run.Err();
                            stopped.TrySend(Unit{});
                          }});
  EXPECT_EQ(s->Run(Context::Background()), bind);
  EXPECT_EQ(returned, 2) << "Run waits for all components";
  EXPECT_TRUE(stopped.TryRecv().has_value());
  EXPECT_EQ(stopSaw, ErrCanceled());
}

// The value of the one series of a gauge family, -1 when there is none.
double gaugeValue(metrics::Gatherer& g, std::string_view name) {
  auto families = g.Gather();
  EXPECT_TRUE(families.has_value());
  if (!families) return -1;
  for (const auto& f : *families) {
    // A family with no series or with several also ends in -1. The gauges read here hold 0, 1 or a
    // timestamp, so a missing one cannot pass for a real value.
    if (f.name == name && f.metric.size() == 1) return f.metric[0].gauge.value;
  }
  return -1;
}

// A reload request made while the service starts is served once it runs; a
// later one with a broken file changes nothing and says so on /metrics.
TEST(ServerTest, ReloadRequestsAreServedOnceTheServiceRuns) {
  // This test overwrites its configuration later, so it needs a file apart from the one the other
  // tests load.
  const std::string config = alertLogRoot() + "reload-analyzers.yml";
  std::filesystem::create_directories(alertLogRoot());
  std::ofstream(config) << "Slow CS: {latency: {ok: 0.03, fatal: 0.3}}\n";
  auto registry = std::make_shared<metrics::Registry>();
  auto out = std::make_shared<io::StringWriter>();
  Chan<Error> served(1);
  Settings settings;
  settings.prometheusURL = *url::Parse("http://127.0.0.1:1");
  settings.registerer = registry;
  settings.gatherer = registry;
  settings.listenAddress = "127.0.0.1:0";
  settings.analyzersConfig = config;
  settings.alertLogRoot = alertLogRoot();
  // The hook runs on the reloader's task and hands each outcome to the test. Receiving it is the
  // signal that the request has been served and the gauges can be read.
  settings.reloadServedForTest = [served](const Error& err) { served.Send(err); };
  // The channel holds one value, so the send succeeds although no reloader is receiving yet; the
  // request waits there until Run.
  ASSERT_TRUE(settings.reloads.TrySend(Unit{}));  // SIGHUP during the start
  auto s = Server::New(log::Logger(log::Options{.output = out}), settings);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  const double started =
      gaugeValue(*registry, "diskmon_config_last_reload_success_timestamp_seconds");
  EXPECT_GT(started, 0) << "the start's load counts";
  EXPECT_EQ(gaugeValue(*registry, "diskmon_config_last_reload_successful"), 1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  Error result;
  // The thread writes result, so the test may read it only after the join below.
  std::jthread t([&, ctx = ctx] { result = (*s)->Run(ctx); });
  std::optional<Error> first = served.Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first) << first->Text();
  EXPECT_EQ(gaugeValue(*registry, "diskmon_config_last_reload_successful"), 1);
  const double reloaded =
      gaugeValue(*registry, "diskmon_config_last_reload_success_timestamp_seconds");
  // Equality is allowed because the clock may not have advanced visibly between the two loads.
  EXPECT_GE(reloaded, started);

  // The list is left unclosed, which makes the YAML unparsable. The temporary stream closes the
  // file before the request is sent, so the reloader reads the whole new text.
  std::ofstream(config, std::ios::trunc) << "Slow CS: [\n";
  // New received a copy of the settings, yet this send reaches the reloader: copies of a Chan
  // refer to the same queue.
  settings.reloads.Send(Unit{});
  std::optional<Error> second = served.Recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Text().rfind("failed to unmarshal: ", 0), 0u) << second->Text();
  EXPECT_EQ(gaugeValue(*registry, "diskmon_config_last_reload_successful"), 0);
  // A failed reload clears the success flag but keeps the time of the last good load.
  EXPECT_EQ(gaugeValue(*registry, "diskmon_config_last_reload_success_timestamp_seconds"),
            reloaded);
  cancel();
  t.join();
  EXPECT_TRUE(Is(result, ErrCanceled())) << result.Text();
  const std::string logged = out->Contents();
  EXPECT_NE(logged.find("level=info msg=\"Reloaded analyzers configuration\" subsys=reload\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("level=error msg=\"Failed to reload analyzers configuration\" "
                        "error=\"failed to unmarshal: "),
            std::string::npos)
      << logged;
}

// With a state directory the alert memory of <dir>/<dc>/alerts-memory.json
// is restored at construction; a broken one is moved aside and the service
// starts all the same.
TEST(ServerTest, StateDirectoryRestoresTheAlertMemory) {
  const std::string stateDir = alertLogRoot() + "state";
  struct Case {
    const char* what;
    std::string text;
    std::string logged;
  };
  // Must agree with what state::AlertMemoryPath makes of the state directory and the data-centre
  // name dc1, or New would find nothing to restore.
  const std::string path = stateDir + "/dc1/alerts-memory.json";
  // The valid memory holds one alert, hence alerts=1 in the log; its date in 2100 keeps it from
  // being too old for the 7-day memory. The broken one is JSON cut off after its first member, and
  // only the start of its log line is compared.
  const Case cases[] = {
      {"valid",
       "{\"version\":1,\"alerts\":[{\"time\":\"2100-01-01T00:00:00Z\",\"alert\":\"Slow "
       "Disk\",\"csid\":7,\"device\":\"sda\"}]}\n",
       "level=info msg=\"Restored the alert memory\" alerts=1 file=" + path + " subsys=analyzer\n"},
      {"broken", "{\"version\":1,", "level=warning msg=\"Unreadable alert memory moved aside\" "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::filesystem::create_directories(stateDir + "/dc1");
    // Truncating replaces whatever the previous round left at this path.
    std::ofstream(path, std::ios::trunc) << tc.text;
    auto registry = std::make_shared<metrics::Registry>();
    auto out = std::make_shared<io::StringWriter>();
    Settings settings;
    settings.prometheusURL = *url::Parse("http://127.0.0.1:1");
    settings.registerer = registry;
    settings.gatherer = registry;
    settings.analyzersConfig = analyzersConfig();
    settings.alertLogRoot = alertLogRoot();
    settings.dcName = "dc1";
    settings.stateDir = stateDir;
    auto s = Server::New(log::Logger(log::Options{.output = out}), settings);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_NE(out->Contents().find(tc.logged), std::string::npos) << out->Contents();
  }
  // Only the broken round moves a file aside, under the old name with .corrupt appended.
  EXPECT_TRUE(std::filesystem::exists(path + ".corrupt"));
}

// The web server is the last component: a taken listen address makes it
// return at once, and the service stops with its error.
TEST(ServerTest, TakenListenAddressStopsTheService) {
  // The test occupies a port itself: it binds to port 0, listens, and reads the chosen number back
  // with getsockname. The socket stays open until the end, so the address is still taken when the
  // web server tries it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  auto registry = std::make_shared<metrics::Registry>();
  Settings settings;
  settings.prometheusURL = *url::Parse("http://127.0.0.1:1");
  settings.registerer = registry;
  settings.gatherer = registry;
  settings.listenAddress = addr;
  settings.analyzersConfig = analyzersConfig();
  settings.alertLogRoot = alertLogRoot();
  auto out = std::make_shared<io::StringWriter>();
  auto s = Server::New(log::Logger(log::Options{.output = out}), settings);
  // Construction succeeds although the port is taken, since the web server listens only once it
  // runs.
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // The background context never ends, so Run can return here only because a component did. The
  // expected text is the web server's error, passed on without a prefix.
  EXPECT_EQ((*s)->Run(Context::Background()).Text(),
            "listen tcp " + addr + ": bind: Address already in use");
  EXPECT_NE(out->Contents().find("msg=\"starting listen on " + addr + "\" subsys=web"),
            std::string::npos)
      << out->Contents();
  close(fd);
}

}  // namespace
}  // namespace diskmon::server
