// Serves the web API over a fake cluster, for load tests (see web_load.sh).
//
//   bench_web [--port=18988] [--seconds=120] [--disks=10000] [--disks-per-cs=1]
//             [--iterations=20]
//
// Builds one record per CS with all nineteen metrics (two per CS, seventeen
// per disk), a gauge family "diskmon_cs_disk_health" with one series per
// disk, and the process and run-time collectors; prints how long /v1/health,
// /v1/cs and /metrics take to encode (handler only, no socket), then, once
// the server holds the records, how long a request takes that is answered
// from the shared bytes; then serves on 127.0.0.1:<port> for the given number
// of seconds and exits.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/device_keys.h"
#include "pkg/monitor/cs.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/http/message.h"
#include "pkg/platform/log/logger.h"
#include "pkg/platform/metrics/encoded_family.h"
#include "pkg/platform/metrics/process_collector.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/platform/metrics/runtime_collector.h"
#include "pkg/server/servertest/fake_cs_provider.h"
#include "pkg/server/web.h"

using namespace diskmon;

namespace {

long flag(int argc, char** argv, const char* name, long def) {
  std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return atol(argv[i] + prefix.size());
  }
  return def;
}

// Mean milliseconds of n runs of one GET through the router, and the body size.
void timeHandler(server::webServer& web, const char* target, int n, const char* what = "encode") {
  std::string t = target;
  size_t q = t.find('?');
  size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    http::Request req;
    req.method = "GET";
    req.target = t;
    req.path = t.substr(0, q);
    req.rawQuery = q == std::string::npos ? "" : t.substr(q + 1);
    http::Response resp;
    web.ServeHTTPForTest(req, resp);
    bytes = resp.Body().size();
  }
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      n;
  std::printf("%s %-12s %8.2f ms  %9zu bytes\n", what, target, ms, bytes);
}

// Set-up steps of the benchmark cannot fail short of a programming error.
void mustSucceed(const Error& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  long port = flag(argc, argv, "port", 18988);
  long seconds = flag(argc, argv, "seconds", 120);
  long disks = flag(argc, argv, "disks", 10000);
  long perCS = std::max(1L, flag(argc, argv, "disks-per-cs", 1));

  auto registry = std::make_shared<metrics::Registry>();
  mustSucceed(registry->Register(std::make_shared<metrics::ProcessCollector>()), "Register");
  mustSucceed(registry->Register(std::make_shared<metrics::RuntimeCollector>()), "Register");
  auto health = metrics::NewEncodedGaugeFamily(*registry, "diskmon_cs_disk_health",
                                               "Health of the disk, 0 failed, 1 healthy.",
                                               {"node", "csid", "device"});
  auto provider = std::make_shared<server::servertest::FakeCSProvider>();
  long made = 0;
  for (int64_t id = 1; made < disks; ++id) {
    monitor::CS cs = monitor::newCS(id);
    long node = id % 100;
    cs.NodeName = "node-" + std::to_string(node) + ".cluster.example";
    cs.NodeID.bytes[15] = static_cast<uint8_t>(node);
    cs.Metrics.Set("cs_status",
                   monitor::MetricString{"Status of the CS as seen by master MDS", "active"});
    cs.Metrics.Set("cs_op_time",
                   monitor::MetricSingleValue{"The mean time per IO request", 0.0021 * id});
    for (long d = 0; d < perCS && made < disks; ++d, ++made) {
      std::string dev = "sd" + std::string(1, static_cast<char>('a' + d % 26)) + std::to_string(d);
      cs.Devices.push_back(dev);
      double v = 0.5;
      for (const char* key : bench::kDeviceKeys) {
        mustSucceed(cs.AddDeviceMetric(key, "A disk metric", dev, v += 1.25), "AddDeviceMetric");
      }
      (*health)->Add({cs.NodeID.String(), std::to_string(id), dev}).Set(0.9);
    }
    provider->Add(std::make_shared<const monitor::CS>(std::move(cs)));
  }

  log::Logger logger;
  auto web =
      server::newWebServer(logger, "127.0.0.1:" + std::to_string(port), registry, false, provider);
  int iterations = static_cast<int>(std::max(1L, flag(argc, argv, "iterations", 20)));
  timeHandler(*web, "/v1/health", iterations);
  timeHandler(*web, "/v1/cs", iterations);
  timeHandler(*web, "/metrics", iterations);
  std::fflush(stdout);

  // Run returns once the server is stopped below; its error says only that.
  Chan<Unit> refreshed{1};
  web->refreshedHookForTest = [&] { refreshed.TrySend(Unit{}); };
  std::jthread serving([&] { static_cast<void>(web->Run(Context::Background())); });
  refreshed.Recv();
  timeHandler(*web, "/v1/health", iterations, "shared");
  timeHandler(*web, "/v1/cs", iterations, "shared");
  std::fflush(stdout);
  // With --change-ms, the records are replaced by copies that differ in
  // one value that often, as a scrape replaces them: the shared answers are
  // then encoded again while requests still send the ones before.
  const long changeMs = flag(argc, argv, "change-ms", 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  if (changeMs > 0) {
    for (int round = 1; std::chrono::steady_clock::now() < end; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(changeMs));
      auto cses = provider->GetCSes(Context::Background(), nullptr);
      mustSucceed(cses ? Error{} : cses.error(), "GetCSes");
      std::vector<std::shared_ptr<const monitor::CS>> next;
      next.reserve(cses->size());
      for (const auto& cs : *cses) {
        monitor::CS copy = *cs;
        copy.Metrics.Set("cs_op_time",
                         monitor::MetricSingleValue{"The mean time per IO request", 0.001 * round});
        next.push_back(std::make_shared<const monitor::CS>(std::move(copy)));
      }
      provider->Replace(std::move(next));
    }
  }
  std::this_thread::sleep_until(end);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  web->Stop(ctx);
  return 0;
}
