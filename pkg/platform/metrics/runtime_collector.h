// Run-time statistics of the program:
//
//   diskmon_runtime_threads             gauge  threads of the process
//   diskmon_runtime_heap_in_use_bytes   gauge  heap bytes allocated and not freed
//   diskmon_runtime_heap_system_bytes   gauge  heap bytes obtained from the system
//
// The thread count comes from <proc root>/self/stat; the heap figures from the
// C library's allocator (arena plus separately mapped blocks). A figure that
// cannot be read is left out; no error is reported. Builds with a sanitizer
// replace the allocator, whose statistics then read as zero.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/platform/metrics/collector.h"

namespace diskmon::metrics {

struct HeapStats {
  std::uint64_t in_use_bytes = 0;
  std::uint64_t system_bytes = 0;
};

// The C library allocator's current statistics.
HeapStats ReadMallocHeap();

struct RuntimeCollectorOptions {
  // Where self/stat is read.
  std::string proc_root = "/proc";
  // The source of the heap figures.
  std::function<HeapStats()> heap = ReadMallocHeap;
};

class RuntimeCollector : public Collector {
 public:
  explicit RuntimeCollector(RuntimeCollectorOptions options = {});

  std::vector<prometheus::MetricFamily> Collect() const override;
  std::vector<std::string> Describe() const override;

 private:
  // Constant after construction.
  const RuntimeCollectorOptions options_;
};

}  // namespace diskmon::metrics
