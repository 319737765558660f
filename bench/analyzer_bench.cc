// The analysis of one scrape: every CS record of a scrape judged by the five
// checkers, the healths clamped and multiplied, the gauges set and the
// alerts published, for D disks with one disk per CS and with ten disks per
// CS. The records have the shape and values of the scrape benchmark
// (monitor_bench.cc): every device holds the eighteen device metrics, every
// CS its operation time and status. Reports the time per scrape and per
// disk, and the longest time the health family's lock is held, by a gauge
// creation (what a concurrent /metrics gather may wait for; setting an
// existing gauge takes no lock) and by a gather taking its list of series
// (what a new gauge may wait for). Run from a Release build.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/device_keys.h"
#include "pkg/analyzer/analyzer.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/metrics/encoded_family.h"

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
// 1000 + d/disksPerCS.
std::vector<std::shared_ptr<const monitor::CS>> records(int disks, int disksPerCS) {
  std::vector<std::shared_ptr<const monitor::CS>> out;
  for (int first = 0; first < disks; first += disksPerCS) {
    auto cs = std::make_shared<monitor::CS>(monitor::newCS(1000 + first / disksPerCS));
    const int node = first / kDisksPerNode;
    cs->NodeID = nodeID(node);
    cs->NodeName = fmt::format("node-{:05}.cluster.local:9100", node);
    cs->Metrics.Set("cs_op_time", monitor::MetricSingleValue{"The mean time per IO request",
                                                             0.0001 * (first % 977 + 1)});
    cs->Metrics.Set("cs_status",
                    monitor::MetricString{"Status of the CS as seen by master MDS", "active"});
    for (int d = first; d < std::min(disks, first + disksPerCS); ++d) {
      cs->Devices.push_back(device(d));
      for (const char* key : bench::kDeviceKeys) {
        (void)cs->AddDeviceMetric(key, "benchmark", device(d), 0.000123 * (d % 1000 + 1));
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

void BM_AnalyzeScrape(benchmark::State& state) {
  static const Error registered = RegisterCheckers();
  if (registered) {
    state.SkipWithError(registered.Text().c_str());
    return;
  }
  const int disks = static_cast<int>(state.range(0));
  const auto recs = records(disks, static_cast<int>(state.range(1)));
  auto registry = std::make_shared<metrics::Registry>();
  log::Logger quiet(
      log::Options{.level = log::Level::kInfo, .output = std::make_shared<io::StringWriter>()});
  auto a = New(quiet, *registry, shippedConfig(), nullptr);
  if (!a) {
    state.SkipWithError(a.error().Text().c_str());
    return;
  }
  const auto checkers = (*a)->PrepareCheckersForTest();
  const Context ctx = Context::Background();

  // The first scrape makes the gauges (and logs the first alerts).
  const auto start = std::chrono::steady_clock::now();
  for (const auto& r : recs) (*a)->HandleForTest(ctx, checkers, r);
  state.counters["first_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  double cpu = 0;
  for (auto _ : state) {
    const double t0 = threadCPU();
    for (const auto& r : recs) (*a)->HandleForTest(ctx, checkers, r);
    cpu += threadCPU() - t0;
  }
  const double cpuPerScrape = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = cpuPerScrape * 1e3;
  state.counters["cpu_us_per_disk"] = cpuPerScrape * 1e6 / disks;
}

BENCHMARK(BM_AnalyzeScrape)
    ->ArgNames({"disks", "per_cs"})
    ->Args({10'000, 1})
    ->Args({10'000, 10})
    ->Args({100'000, 1})
    ->Args({100'000, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The longest time adding one series holds the family's lock, on a family
// growing to D series, while a gather encodes the family again and again on
// another thread: an upper bound of how long the analyzer keeps a concurrent
// /metrics waiting (the wall time of an Add counts its waits for a gather
// too), and the CPU time of the longest gather, an encoding of the family.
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
