// The analysis of one scrape: every CS record of a scrape judged by the five
// checkers, the healths clamped and multiplied, the gauges set and the
// alerts published, for D disks with one disk per CS and with ten disks per
// CS. The records have the shape and values of the scrape benchmark
// (monitor_bench.cc): every device holds the eighteen device metrics, every
// CS its operation time and status. Reports the time per scrape and per
// disk, and the longest time the health family's lock is held, by a gauge
// creation (what a concurrent /metrics gather may wait for; setting an
// existing gauge takes no lock) and by a gather taking its list of series
// (what a new gauge may wait for). The state counters include the
// explanations the analyzer holds after a scrape. Run from a Release build.
//
// The analysis runs with the logger of the service in two set-ups
// (debug_file): at info level (nothing but alerts is written) and at debug
// level, the service's default, in the text form to a size-rotating file as
// the service writes its log (every clamped health is a record then; the
// log's size and records per scrape are reported). With healthy=1 the
// latencies are those of a healthy cluster, which logs the most at debug
// level: two records per disk.
//
//   build/release/bench/bench_analyzer --benchmark_filter=AnalyzeScrape/disks:10000
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/device_keys.h"
#include "pkg/analyzer/analyzer.h"
#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/io/file.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/metrics/encoded_family.h"
#include "pkg/platform/rotate/writer.h"

namespace diskmon::analyzer {
namespace {

constexpr int kDisksPerNode = 10;

uuid::UUID nodeID(int node) {
  return *uuid::Parse(fmt::format("6b1c2f3e-0d4a-4c5b-9e8f-{:012x}", node));
}
std::string device(int disk) {
  return fmt::format("sd{}", static_cast<char>('a' + disk % kDisksPerNode));
}

// D disks on D/10 nodes; disk d is on node d/10 and belongs to CS
// 1000 + d/disksPerCS. In a healthy cluster every CS operation time and disk
// latency is below its "ok" threshold (as in the simulated cluster of the
// end-to-end test), so every disk gets two healths above 1 and, at debug
// level, two records saying they were rounded down; otherwise they spread
// from below "ok" to beyond "fatal".
std::vector<std::shared_ptr<const monitor::CS>> records(int disks, int disksPerCS, bool healthy) {
  std::vector<std::shared_ptr<const monitor::CS>> out;
  for (int first = 0; first < disks; first += disksPerCS) {
    auto cs = std::make_shared<monitor::CS>(monitor::newCS(1000 + first / disksPerCS));
    const int node = first / kDisksPerNode;
    cs->NodeID = nodeID(node);
    cs->NodeName = fmt::format("node-{:05}.cluster.local:9100", node);
    cs->Metrics.Set("cs_op_time",
                    monitor::MetricSingleValue{"The mean time per IO request",
                                               healthy ? 0.01 : 0.0001 * (first % 977 + 1)});
    cs->Metrics.Set("cs_status",
                    monitor::MetricString{"Status of the CS as seen by master MDS", "active"});
    for (int d = first; d < std::min(disks, first + disksPerCS); ++d) {
      cs->Devices.push_back(device(d));
      for (const char* key : bench::kDeviceKeys) {
        const bool latency =
            std::string_view(key) == "disk_read_time" || std::string_view(key) == "disk_write_time";
        (void)cs->AddDeviceMetric(key, "benchmark", device(d),
                                  healthy && latency ? 0.001 : 0.000123 * (d % 1000 + 1));
      }
    }
    out.push_back(std::move(cs));
  }
  return out;
}

std::string shippedConfig() { return DISKMON_SHIPPED_ANALYZERS; }

// CPU time of the calling thread, in seconds: on a shared machine the wall
// time also counts the time other processes had the core.
double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

enum logSetup { kInfoToMemory = 0, kDebugToFile = 1 };

void BM_AnalyzeScrape(benchmark::State& state) {
  static const Error registered = RegisterCheckers();
  if (registered) {
    state.SkipWithError(registered.Text().c_str());
    return;
  }
  const int disks = static_cast<int>(state.range(0));
  const auto recs = records(disks, static_cast<int>(state.range(1)), state.range(3) != 0);
  auto registry = std::make_shared<metrics::Registry>();
  // For the log file.
  const fstest::TempDir dir;
  log::Options opts{.level = log::Level::kInfo, .output = std::make_shared<io::StringWriter>()};
  if (state.range(2) == kDebugToFile) {
    opts.level = log::Level::kDebug;
    opts.formatter = std::make_shared<log::TextFormatter>();
    opts.output = std::make_shared<rotate::Writer>(rotate::Options{
        .filename = dir.path() + "/disks-monitor.log",
        .max_size_bytes = int64_t{500} << 20,
        .max_backups = 3,
        .compress = true,
        .now = nullptr,
        .on_background_error = nullptr,
    });
  }
  log::Logger logger(std::move(opts));
  // The service's set-up: the lost checks and update times exported too.
  auto inputs = explain::NewInputFamilies(*registry);
  if (!inputs) {
    state.SkipWithError(inputs.error().Text().c_str());
    return;
  }
  auto a =
      New(logger.WithField("subsys", "analyzer"), *registry, shippedConfig(), nullptr, *inputs);
  if (!a) {
    state.SkipWithError(a.error().Text().c_str());
    return;
  }
  const auto checkers = (*a)->PrepareCheckersForTest();
  const Context ctx = Context::Background();

  // A scrape's records are handled as Run handles the records it takes in
  // one go (the Monitor publishes a scrape's records together). The first
  // scrape makes the gauges (and logs the first alerts).
  const auto heapInUse = [] {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<double>(mi.uordblks + mi.hblkhd);
  };
  const double heapBefore = heapInUse();
  const auto start = std::chrono::steady_clock::now();
  (*a)->HandleForTest(ctx, checkers, recs);
  state.counters["first_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // What the first scrape left on the heap: the gauges (the family's series
  // and the analyzer's table of them), the alert memory, and then the text
  // of the family as a gather encodes it.
  state.counters["state_MB"] = (heapInUse() - heapBefore) / 1e6;
  const auto text = registry->GatherText();
  state.counters["state_and_text_MB"] = (heapInUse() - heapBefore) / 1e6;

  double cpu = 0;
  for (auto _ : state) {
    // Every scrape stamps its records anew, so every disk's update time
    // changes. The records were made here, not const.
    for (const auto& r : recs) {
      const_cast<monitor::CS&>(*r).LastScrape.instant += std::chrono::seconds(30);
    }
    const double t0 = threadCPU();
    (*a)->HandleForTest(ctx, checkers, recs);
    cpu += threadCPU() - t0;
  }
  // The same after the scrapes: what the analysis holds between scrapes
  // (the explanations' spare room included).
  state.counters["steady_state_and_text_MB"] = (heapInUse() - heapBefore) / 1e6;
  const double cpuPerScrape = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = cpuPerScrape * 1e3;
  state.counters["cpu_us_per_disk"] = cpuPerScrape * 1e6 / disks;
  if (state.range(2) == kDebugToFile) {
    // The file holds the first scrape's records too; no rotation happens at
    // these sizes.
    const std::string text = io::ReadFile(dir.File("disks-monitor.log")).value_or("");
    const auto scrapes = static_cast<double>(state.iterations() + 1);
    state.counters["log_kib_per_scrape"] = static_cast<double>(text.size()) / 1024 / scrapes;
    state.counters["records_per_scrape"] =
        static_cast<double>(std::count(text.begin(), text.end(), '\n')) / scrapes;
  }
}

BENCHMARK(BM_AnalyzeScrape)
    ->ArgNames({"disks", "per_cs", "debug_file", "healthy"})
    ->ArgsProduct({{10'000, 100'000}, {1, 10}, {kInfoToMemory, kDebugToFile}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The longest time adding one series holds the family's lock, on a family
// growing to D series, while a gather encodes the family again and again on
// another thread: how long the analyzer keeps a concurrent /metrics waiting.
// The wall time of an Add counts its own waits for a gather's snapshot too
// (the analyzer waiting for /metrics, not the other way round). Also the CPU
// time of the longest gather, an encoding of the family.
void BM_GaugeAddHold(benchmark::State& state) {
  const int disks = static_cast<int>(state.range(0));
  double longestWall = 0, longestCPU = 0, longestHeld = 0, longestGather = 0;
  int overOneMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto registry = std::make_shared<metrics::Registry>();
    auto family =
        metrics::NewEncodedGaugeFamily(*registry, std::string(kHealthMetric),
                                       std::string(kHealthHelp), {"node", "csid", "device"});
    std::atomic<bool> done{false};
    std::jthread gatherer([&] {
      while (!done.load()) {
        const double c0 = threadCPU();
        benchmark::DoNotOptimize(registry->GatherText());
        longestGather = std::max(longestGather, (threadCPU() - c0) * 1e3);
      }
    });
    state.ResumeTiming();
    for (int d = 0; d < disks; ++d) {
      std::vector<std::string> labels{nodeID(d / kDisksPerNode).String(), std::to_string(1000 + d),
                                      device(d)};
      const double c0 = threadCPU();
      const auto t0 = std::chrono::steady_clock::now();
      (*family)->Add(std::move(labels)).Set(0.5 + d % 2 * 0.25);
      const auto t1 = std::chrono::steady_clock::now();
      longestCPU = std::max(longestCPU, (threadCPU() - c0) * 1e6);
      const double wall = std::chrono::duration<double, std::micro>(t1 - t0).count();
      longestWall = std::max(longestWall, wall);
      overOneMs += wall > 1000;
    }
    done = true;
    gatherer.join();
    longestHeld = std::max(longestHeld, (*family)->LongestAddHoldNanosForTest() / 1e3);
  }
  // Wall times include the moments another process had the core.
  state.counters["longest_add_us"] = longestWall;
  state.counters["longest_add_cpu_us"] = longestCPU;
  state.counters["longest_lock_hold_us"] = longestHeld;
  state.counters["adds_over_1ms"] = overOneMs;
  state.counters["longest_gather_cpu_ms"] = longestGather;
}

BENCHMARK(BM_GaugeAddHold)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace diskmon::analyzer

BENCHMARK_MAIN();
