// Metrics of the program's own process, read from the proc file system:
//
//   process_cpu_seconds_total         counter  user + system CPU time
//   process_open_fds                  gauge    entries of self/fd
//   process_max_fds                   gauge    soft "Max open files"
//   process_virtual_memory_bytes      gauge    vsize of self/stat
//   process_virtual_memory_max_bytes  gauge    soft "Max address space"
//   process_resident_memory_bytes     gauge    rss pages * page size
//   process_start_time_seconds        gauge    btime + start ticks / tick rate
//
// Every metric has no labels. A metric whose source cannot be read is left
// out of the collection; no error is reported. An unlimited limit reads as
// 18446744073709551615.
#pragma once

#include <string>
#include <vector>

#include "pkg/platform/metrics/collector.h"

namespace diskmon::metrics {

struct ProcessCollectorOptions {
  // Where self/stat, self/limits, self/fd and stat are read.
  std::string proc_root = "/proc";
  // Clock ticks per second and the page size in bytes; 0 takes the system's.
  long clock_ticks = 0;
  long page_size = 0;
};

class ProcessCollector : public Collector {
 public:
  explicit ProcessCollector(ProcessCollectorOptions options = {});

  std::vector<prometheus::MetricFamily> Collect() const override;
  std::vector<std::string> Describe() const override;

 private:
  // Constant after construction.
  const std::string proc_root_;
  const double clock_ticks_;
  const double page_size_;
};

}  // namespace diskmon::metrics
