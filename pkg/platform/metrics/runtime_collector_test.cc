/*
 * RuntimeCollector is checked first against a made-up stat file and fixed heap figures, where the
 * output is known to the byte, and then against the running process. The live tests compare
 * readings before and after a change, since absolute thread and heap figures depend on the
 * environment.
 */
#include "pkg/platform/metrics/runtime_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/metrics/text.h"

namespace diskmon::metrics {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// Collects anew on each call, so successive calls see changes. A missing family fails the test and
// gives -1, which no real figure can equal.
double valueOf(const RuntimeCollector& c, const std::string& name) {
  for (const auto& f : c.Collect()) {
    if (f.name == name) return f.metric.at(0).gauge.value;
  }
  ADD_FAILURE() << name << " not collected";
  return -1;
}

TEST(RuntimeCollectorTest, FixtureValues) {
  fstest::TempDir dir;
  const std::string root = dir.path();
  fs::create_directories(root + "/self");
  // The thread count is the 20th field, here 13. The temporary stream is destroyed at the end of
  // the statement, which flushes the file before Collect reads it.
  std::ofstream(root + "/self/stat")
      << "99 (prog) S 1 99 99 0 -1 4194560 500 0 0 0 250 125 0 0 20 0 13 0 98750 104857600 2560 "
         "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  RuntimeCollector c({.proc_root = root, .heap = [] {
                        return HeapStats{.in_use_bytes = 1536, .system_bytes = 135168};
                      }});
  EXPECT_EQ(SerializeText(c.Collect()),
            "# HELP diskmon_runtime_threads Number of threads of the process.\n"
            "# TYPE diskmon_runtime_threads gauge\n"
            "diskmon_runtime_threads 13\n"
            "# HELP diskmon_runtime_heap_in_use_bytes Heap memory allocated and not yet freed, "
            "in bytes.\n"
            "# TYPE diskmon_runtime_heap_in_use_bytes gauge\n"
            "diskmon_runtime_heap_in_use_bytes 1536\n"
            "# HELP diskmon_runtime_heap_system_bytes Heap memory obtained from the operating "
            "system, in bytes.\n"
            "# TYPE diskmon_runtime_heap_system_bytes gauge\n"
            "diskmon_runtime_heap_system_bytes 135168\n");

  // Without a readable stat file the thread count is left out.
  fs::remove_all(root);
  // The same collector is used again, which shows that the stat file is read on every collect; the
  // heap gauges must survive its loss.
  std::vector<std::string> names;
  for (const auto& f : c.Collect()) names.push_back(f.name);
  EXPECT_THAT(names, UnorderedElementsAre("diskmon_runtime_heap_in_use_bytes",
                                          "diskmon_runtime_heap_system_bytes"));
}

TEST(RuntimeCollectorTest, CountsThreads) {
  RuntimeCollector c;
  // A sanitizer run-time may start a helper thread with the first thread.
  std::thread([] {}).join();
  const double before = valueOf(c, "diskmon_runtime_threads");
  // "started" proves the thread is running before the count is taken, and "release" keeps it alive
  // until the count is done.
  std::latch started(1), release(1);
  std::thread t([&] {
    started.count_down();
    release.wait();
  });
  started.wait();
  EXPECT_EQ(valueOf(c, "diskmon_runtime_threads"), before + 1);
  // Must come before join, as the thread waits on this latch and would otherwise never end.
  release.count_down();
  t.join();
}

TEST(RuntimeCollectorTest, HeapFollowsAllocations) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no C library statistics";
#endif
  RuntimeCollector c;
  const double before = valueOf(c, "diskmon_runtime_heap_in_use_bytes");
  // 64 MiB, or 67108864 bytes, is above the largest size at which glibc's malloc stops mapping
  // blocks separately, so this also exercises the hblkhd part of both figures.
  constexpr size_t kSize = 64 << 20;
  // The volatile pointer keeps the compiler from removing the malloc and free pair as unused.
  void* volatile p = std::malloc(kSize);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(valueOf(c, "diskmon_runtime_heap_in_use_bytes"), before + kSize);
  EXPECT_GE(valueOf(c, "diskmon_runtime_heap_system_bytes"), kSize);
  std::free(p);
  // Compared with a bound rather than with the earlier reading, because collecting and the test
  // framework allocate memory of their own.
  EXPECT_LT(valueOf(c, "diskmon_runtime_heap_in_use_bytes"), before + kSize);
}

}  // namespace
}  // namespace diskmon::metrics
