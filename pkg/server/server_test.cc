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

#include "pkg/platform/chan/chan.h"
#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/metrics/gauge.h"

namespace diskmon::server {
namespace {

// The defaults written out, in a file that lives as long as the test binary.
const std::string& analyzersConfig() {
  static const fstest::TempDir dir;
  static const std::string path = [] {
    std::string p = dir.File("analyzers.yml");
    std::ofstream(p) << "Slow CS: {latency: {ok: 0.03, fatal: 0.3}}\n";
    return p;
  }();
  return path;
}

// A root for alert logs, under the same temporary directory.
std::string alertLogRoot() {
  return std::filesystem::path(analyzersConfig()).parent_path().string() + "/alerts/";
}

Result<std::unique_ptr<Server>> NewServerResult(std::shared_ptr<metrics::Registry> registry) {
  auto out = std::make_shared<io::StringWriter>();
  Settings settings;
  // Nothing listens there: the watcher's first poll fails, which is fine.
  settings.prometheusURL = *url::Parse("http://127.0.0.1:1");
  settings.registerer = registry;
  settings.gatherer = registry;
  settings.listenAddress = "127.0.0.1:0";
  settings.analyzersConfig = analyzersConfig();
  settings.alertLogRoot = alertLogRoot();
  return Server::New(log::Logger(log::Options{.output = out}), settings);
}

std::unique_ptr<Server> NewServer(
    std::shared_ptr<metrics::Registry> registry = std::make_shared<metrics::Registry>()) {
  auto s = NewServerResult(std::move(registry));
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// A component that runs until its token ends.
Server::Component Waiting(std::string name, std::atomic<int>* returned) {
  return {name, name,
          [returned](const Context& run) {
            run.Wait();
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
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "diskmon_alert_log_dropped_rows_total", "diskmon_alert_log_write_errors_total",
                "diskmon_alerts_total", "diskmon_fencing_dry_run", "diskmon_fencing_enabled",
                "diskmon_fencing_ill_cses", "diskmon_fencing_limit", "diskmon_fencing_runs_total",
                "diskmon_fencing_skipped_total", "diskmon_scrape_last_success_timestamp_seconds",
                "diskmon_scrapes_dropped_total", "disksmon_prometheus_up"}));
}

// The fencer's metrics are registered with the fencer; a name clash fails
// the start naming it.
TEST(ServerTest, FencerMetricsClashNamesTheFencer) {
  auto registry = std::make_shared<metrics::Registry>();
  ASSERT_TRUE(metrics::NewGaugeFamily(*registry, "diskmon_fencing_limit", "taken").has_value());
  auto s = NewServerResult(registry);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text().rfind("fencer.New: metrics.Registerer.Register: ", 0), 0u)
      << s.error().Text();
}

TEST(ServerTest, ConstructionFailureNamesTheComponent) {
  auto registry = std::make_shared<metrics::Registry>();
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
    std::filesystem::remove(root + dc + "/alerts.csv");
    auto s = Server::New(log::Logger(log::Options{.output = std::make_shared<io::StringWriter>()}),
                         settings);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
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
  cancel();
  // As a rule the cancellation itself; a component that could not even
  // subscribe returns it wrapped.
  Error err = s->Run(ctx);
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Text();
  EXPECT_EQ(returned, 3);
}

// A component failing on its own (a taken listen address) stops the others;
// the web server's stop sees an already cancelled token.
TEST(ServerTest, FailingComponentStopsTheRestAndIsReported) {
  auto s = NewServer();
  std::atomic<int> returned = 0;
  s->AddComponentForTest(Waiting("monitor", &returned));
  Error bind = Error::New("listen tcp 0.0.0.0:9988: bind: address already in use");
  Chan<Unit> stopped(1);
  Error stopSaw;
  s->AddComponentForTest({"web", "web",
                          [&](const Context&) {
                            ++returned;
                            return bind;
                          },
                          [&](const Context& run) {
                            stopSaw = run.Err();
                            stopped.TrySend(Unit{});
                          }});
  EXPECT_EQ(s->Run(Context::Background()), bind);
  EXPECT_EQ(returned, 2) << "Run waits for all components";
  EXPECT_TRUE(stopped.TryRecv().has_value());
  EXPECT_EQ(stopSaw, ErrCanceled());
}

// The web server is the last component: a taken listen address makes it
// return at once, and the service stops with its error.
TEST(ServerTest, TakenListenAddressStopsTheService) {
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
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ((*s)->Run(Context::Background()).Text(),
            "listen tcp " + addr + ": bind: Address already in use");
  EXPECT_NE(out->Contents().find("msg=\"starting listen on " + addr + "\" subsys=web"),
            std::string::npos)
      << out->Contents();
  close(fd);
}

}  // namespace
}  // namespace diskmon::server
