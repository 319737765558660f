/*
 * Produces up to three gauge families on each collect, reading the thread count from procfs and
 * the heap figures from a replaceable function. Nothing is cached: the options are fixed at
 * construction and every Collect reads afresh.
 */
#include "pkg/platform/metrics/runtime_collector.h"

#include <malloc.h>
#include <prometheus/metric_family.h>

#include <utility>

#include "pkg/platform/metrics/procfs.h"

namespace diskmon::metrics {
namespace {

constexpr char kThreads[] = "diskmon_runtime_threads";
constexpr char kHeapInUse[] = "diskmon_runtime_heap_in_use_bytes";
constexpr char kHeapSystem[] = "diskmon_runtime_heap_system_bytes";

prometheus::MetricFamily gauge(const char* name, const char* help, double value) {
  prometheus::ClientMetric m;
  m.gauge.value = value;
  return prometheus::MetricFamily{name, help, prometheus::MetricType::Gauge, {m}};
}

}  // namespace

HeapStats ReadMallocHeap() {
  // Separately mapped blocks are added to both figures: 1000 bytes used in a 4000-byte arena plus
  // 8000 mapped give 9000 in use and 12000 from the system.
  struct mallinfo2 mi = mallinfo2();
  // hblkhd: blocks mapped on their own, outside the arenas.
  return HeapStats{
      .in_use_bytes = mi.uordblks + mi.hblkhd,
      .system_bytes = mi.arena + mi.hblkhd,
  };
}

RuntimeCollector::RuntimeCollector(RuntimeCollectorOptions options)
    : options_(std::move(options)) {}

// Lists all three names even when Collect would leave some out, so they are claimed at
// registration.
std::vector<std::string> RuntimeCollector::Describe() const {
  return {kThreads, kHeapInUse, kHeapSystem};
}

std::vector<prometheus::MetricFamily> RuntimeCollector::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  if (auto stat = procfs::ReadStat(options_.proc_root)) {
    out.push_back(gauge(kThreads, "Number of threads of the process.",
                        static_cast<double>(stat->num_threads)));
  }
  // Calling an empty std::function would throw, so an unset source just omits both heap gauges.
  if (options_.heap) {
    // Called once, so both gauges describe the same reading.
    HeapStats heap = options_.heap();
    out.push_back(gauge(kHeapInUse, "Heap memory allocated and not yet freed, in bytes.",
                        static_cast<double>(heap.in_use_bytes)));
    out.push_back(gauge(kHeapSystem, "Heap memory obtained from the operating system, in bytes.",
                        static_cast<double>(heap.system_bytes)));
  }
  return out;
}

}  // namespace diskmon::metrics
