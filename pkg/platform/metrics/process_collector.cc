/*
 * Turns proc file readings into label-free Prometheus families at each Collect call. The
 * constructor settles the tick rate and page size once, the procfs readers supply raw numbers, and
 * Collect scales them to seconds and bytes. A reader that fails causes its families to be skipped,
 * while Describe still names the full set.
 */
#include "pkg/platform/metrics/process_collector.h"

#include <prometheus/metric_family.h>
#include <unistd.h>

#include "pkg/platform/metrics/procfs.h"

namespace diskmon::metrics {
namespace {

constexpr char kCPU[] = "process_cpu_seconds_total";
constexpr char kOpenFds[] = "process_open_fds";
constexpr char kMaxFds[] = "process_max_fds";
constexpr char kVirtual[] = "process_virtual_memory_bytes";
constexpr char kVirtualMax[] = "process_virtual_memory_max_bytes";
constexpr char kResident[] = "process_resident_memory_bytes";
constexpr char kStartTime[] = "process_start_time_seconds";

// Puts value in the part of ClientMetric that matches type; the other part keeps its default.
prometheus::MetricFamily single(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return prometheus::MetricFamily{name, help, type, {m}};
}

prometheus::MetricFamily gauge(const char* name, const char* help, double value) {
  return single(name, help, prometheus::MetricType::Gauge, value);
}

// Zero and negative settings both fall back to sysconf. The result is a double so that later
// divisions by it keep fractions.
double systemValue(long configured, int sysconf_name) {
  return static_cast<double>(configured > 0 ? configured : sysconf(sysconf_name));
}

}  // namespace

ProcessCollector::ProcessCollector(ProcessCollectorOptions options)
    : proc_root_(std::move(options.proc_root)),
      clock_ticks_(systemValue(options.clock_ticks, _SC_CLK_TCK)),
      page_size_(systemValue(options.page_size, _SC_PAGESIZE)) {}

std::vector<std::string> ProcessCollector::Describe() const {
  return {kCPU, kOpenFds, kMaxFds, kVirtual, kVirtualMax, kResident, kStartTime};
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  // Read once and shared by the four families below that need it, so their numbers come from the
  // same snapshot.
  auto stat = procfs::ReadStat(proc_root_);
  if (stat) {
    // With utime 250, stime 125 and 100 ticks per second this gives 375 / 100 = 3.75 seconds.
    out.push_back(single(kCPU, "Total user and system CPU time spent in seconds.",
                         prometheus::MetricType::Counter,
                         static_cast<double>(stat->utime + stat->stime) / clock_ticks_));
  }
  if (auto fds = procfs::CountOpenFds(proc_root_)) {
    out.push_back(gauge(kOpenFds, "Number of open file descriptors.", static_cast<double>(*fds)));
  }
  if (auto max = procfs::ReadSoftLimit(proc_root_, "Max open files")) {
    out.push_back(
        gauge(kMaxFds, "Maximum number of open file descriptors.", static_cast<double>(*max)));
  }
  if (stat) {
    out.push_back(
        gauge(kVirtual, "Virtual memory size in bytes.", static_cast<double>(stat->vsize)));
  }
  if (auto max = procfs::ReadSoftLimit(proc_root_, "Max address space")) {
    out.push_back(gauge(kVirtualMax, "Maximum amount of virtual memory available in bytes.",
                        static_cast<double>(*max)));
  }
  if (stat) {
    // rss counts pages: 2560 pages of 4096 bytes make 10485760 bytes.
    out.push_back(gauge(kResident, "Resident memory size in bytes.",
                        static_cast<double>(stat->rss) * page_size_));
  }
  // Needs both files: btime 1700000000 plus 98750 ticks at 100 per second gives 1700000987.5.
  if (stat) {
    if (auto boot = procfs::ReadBootTime(proc_root_)) {
      out.push_back(
          gauge(kStartTime, "Start time of the process since unix epoch in seconds.",
                static_cast<double>(*boot) + static_cast<double>(stat->starttime) / clock_ticks_));
    }
  }
  return out;
}

}  // namespace diskmon::metrics
