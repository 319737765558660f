/*
 * Tests the process collector in two ways. The fixture tests point it at a temporary proc root
 * with hand-written files and a fixed tick rate and page size, so exact numbers and sets of
 * families can be compared. The other tests read the real /proc of the running test process, where
 * values vary, so they check names, differences and plausible ranges.
 */
#include "pkg/platform/metrics/process_collector.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/metrics/text.h"

namespace diskmon::metrics {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAreArray;

const std::vector<std::string> kAllNames = {"process_cpu_seconds_total",
                                            "process_open_fds",
                                            "process_max_fds",
                                            "process_virtual_memory_bytes",
                                            "process_virtual_memory_max_bytes",
                                            "process_resident_memory_bytes",
                                            "process_start_time_seconds"};

// Keeps the order of families, which matters where whole vectors are compared.
std::vector<std::string> names(const std::vector<prometheus::MetricFamily>& families) {
  std::vector<std::string> out;
  for (const auto& f : families) out.push_back(f.name);
  return out;
}

// A proc root with the files the collector reads.
class ProcessCollectorTest : public ::testing::Test {
 protected:
  // Builds a complete root, so a test can remove or overwrite one file and still have the rest.
  // Calling it again needs an emptied root, because create_symlink throws when the link already
  // exists.
  void SetUp() override {
    fs::create_directories(root_ + "/self/fd");
    for (int i = 0; i < 5; ++i) {
      fs::create_symlink("/dev/null", root_ + "/self/fd/" + std::to_string(i));
    }
    // The command name holds a blank and nested parentheses, so the parser has to cut at the last
    // one. The fields behind it include utime 250, stime 125, starttime 98750, vsize 104857600 and
    // rss 2560.
    write("self/stat",
          "4321 (diskmon (main)) S 1 4321 4321 0 -1 4194560 500 0 0 0 250 125 0 0 20 0 7 0 "
          "98750 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
    write("self/limits",
          "Limit                     Soft Limit           Hard Limit           Units     \n"
          "Max open files            1024                 524288               files     \n"
          "Max address space         unlimited            unlimited            bytes     \n");
    write("stat", "cpu  1 2 3 4 5 6 7 0 0 0\nbtime 1700000000\nprocesses 5\n");
  }
  // Empties the root; the folder itself goes with the fixture.
  void TearDown() override {
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
  }
  void write(const std::string& rel, const std::string& content) {
    std::ofstream(root_ + "/" + rel) << content;
  }
  ProcessCollector collector() {
    // Fixed units keep results independent of the machine; with zeros, sysconf would supply them.
    return ProcessCollector({.proc_root = root_, .clock_ticks = 100, .page_size = 4096});
  }
  // Must come before root_, which is initialized from its path.
  fstest::TempDir dir_;
  const std::string root_ = dir_.path();
};

// CPU time is (250 + 125) / 100 = 3.75, resident memory 2560 * 4096 = 10485760, and start time
// 1700000000 + 98750 / 100 = 1700000987.5. The unlimited address space is 2^64 - 1, which a double
// rounds to 2^64, printed as 1.8446744073709552e+19.
TEST_F(ProcessCollectorTest, FixtureValues) {
  EXPECT_EQ(SerializeText(collector().Collect()),
            "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total 3.75\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 5\n"
            "# HELP process_max_fds Maximum number of open file descriptors.\n"
            "# TYPE process_max_fds gauge\n"
            "process_max_fds 1024\n"
            "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
            "# TYPE process_virtual_memory_bytes gauge\n"
            "process_virtual_memory_bytes 1.048576e+08\n"
            "# HELP process_virtual_memory_max_bytes Maximum amount of virtual memory available "
            "in bytes.\n"
            "# TYPE process_virtual_memory_max_bytes gauge\n"
            "process_virtual_memory_max_bytes 1.8446744073709552e+19\n"
            "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "process_resident_memory_bytes 1.048576e+07\n"
            "# HELP process_start_time_seconds Start time of the process since unix epoch in "
            "seconds.\n"
            "# TYPE process_start_time_seconds gauge\n"
            "process_start_time_seconds 1.7000009875e+09\n");
}

// self/stat feeds four families, so losing it leaves three, whereas losing stat costs only the
// start time. The lists follow the collector's output order, as EXPECT_EQ compares them position
// by position.
TEST_F(ProcessCollectorTest, UnreadableSourcesLeaveMetricsOut) {
  struct TestCase {
    const char* remove;
    std::vector<std::string> want;
  };
  const TestCase cases[] = {
      {"self/stat", {"process_open_fds", "process_max_fds", "process_virtual_memory_max_bytes"}},
      {"self/limits",
       {"process_cpu_seconds_total", "process_open_fds", "process_virtual_memory_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds"}},
      {"self/fd",
       {"process_cpu_seconds_total", "process_max_fds", "process_virtual_memory_bytes",
        "process_virtual_memory_max_bytes", "process_resident_memory_bytes",
        "process_start_time_seconds"}},
      {"stat",
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
        "process_resident_memory_bytes"}},
  };
  for (const TestCase& tc : cases) {
    TearDown();  // a fresh root for each case
    SetUp();
    fs::remove_all(root_ + "/" + tc.remove);
    EXPECT_EQ(names(collector().Collect()), tc.want) << "without " << tc.remove;
  }
}

TEST_F(ProcessCollectorTest, LimitedAddressSpace) {
  // Soft and hard values differ for the address space, so reading the wrong column would give
  // unlimited instead of 8589934592.
  write("self/limits",
        "Max open files            4096                 4096                 files     \n"
        "Max address space         8589934592           unlimited            bytes     \n");
  std::map<std::string, double> values;
  for (const auto& f : collector().Collect()) values[f.name] = f.metric.at(0).gauge.value;
  EXPECT_EQ(values["process_max_fds"], 4096);
  EXPECT_EQ(values["process_virtual_memory_max_bytes"], 8589934592.0);
}

TEST(ProcessCollectorRealTest, ExposesAllSevenMetrics) {
  ProcessCollector c;
  EXPECT_THAT(names(c.Collect()), UnorderedElementsAreArray(kAllNames));
  EXPECT_THAT(c.Describe(), UnorderedElementsAreArray(kAllNames));
}

// Compares differences, not absolute counts, because the process holds other descriptors too.
// Listing self/fd opens one itself, which is counted in each reading and cancels out.
TEST(ProcessCollectorRealTest, CountsOpenedDescriptors) {
  ProcessCollector c;
  auto open_fds = [&] {
    for (const auto& f : c.Collect()) {
      if (f.name == "process_open_fds") return f.metric.at(0).gauge.value;
    }
    // A missing family yields -1 each time, and -1 does not equal -1 + 3, so the first comparison
    // fails.
    return -1.0;
  };
  const double before = open_fds();
  int fds[3];
  for (int& fd : fds) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(open_fds(), before + 3);
  for (int fd : fds) close(fd);
  EXPECT_EQ(open_fds(), before);
}

TEST(ProcessCollectorRealTest, StartTimeIsInThePast) {
  ProcessCollector c;
  bool found = false;
  for (const auto& f : c.Collect()) {
    if (f.name != "process_start_time_seconds") continue;
    found = true;
    const double now = static_cast<double>(time(nullptr));
    // time() drops the fraction of a second: a process started at 100.5 and checked at 100.9 sees
    // now as 100. The extra second absorbs this.
    EXPECT_LE(f.metric.at(0).gauge.value, now + 1);
    // Assumes the test process has run for less than a day.
    EXPECT_GT(f.metric.at(0).gauge.value, now - 24 * 3600);
  }
  // Without this the test would pass when the family is missing, as the loop would have checked
  // nothing.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace diskmon::metrics
