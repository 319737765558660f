/*
 * Checks the proc readers one by one on small fixture files, covering accepted values and error
 * texts, and finally runs them against the real /proc. Each fixture test starts with a root that
 * holds only an empty self directory and writes just the files it needs.
 */
#include "pkg/platform/metrics/procfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/platform/fstest/temp_dir.h"

namespace diskmon::metrics::procfs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A proc root in a fresh temporary directory.
class ProcfsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ + "/self"); }
  void write(const std::string& rel, const std::string& content) {
    std::ofstream(root_ + "/" + rel) << content;
  }
  // Declared ahead of root_, whose initializer calls dir_.path().
  fstest::TempDir dir_;
  const std::string root_ = dir_.path();
};

// Fields 1..24 of a stat line after the command name, with the numbers the
// tests expect: utime 250, stime 125, 7 threads, starttime 98750, vsize
// 104857600, rss 2560.
constexpr char kStatTail[] =
    " S 1 1234 1234 0 -1 4194560 500 0 0 0 250 125 0 0 20 0 7 0 98750 104857600 2560 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";

// These names would mislead a simpler parser: blanks shift the fields, and cutting (a) (b) c) at
// its first closing parenthesis would leave (b) as the state. The text after the name stays the
// same, so each case must give identical numbers.
TEST_F(ProcfsTest, ReadStatWithOddCommandNames) {
  for (const char* comm : {"(sleep)", "(my prog)", "(a) (b) c)", "()", "(x 1 2 3 4 5)"}) {
    write("self/stat", std::string("1234 ") + comm + kStatTail);
    auto st = ReadStat(root_);
    ASSERT_TRUE(st) << comm << ": " << st.error().Text();
    EXPECT_EQ(st->utime, 250u) << comm;
    EXPECT_EQ(st->stime, 125u) << comm;
    EXPECT_EQ(st->num_threads, 7) << comm;
    EXPECT_EQ(st->starttime, 98750u) << comm;
    EXPECT_EQ(st->vsize, 104857600u) << comm;
    EXPECT_EQ(st->rss, 2560) << comm;
  }
}

TEST_F(ProcfsTest, ReadStatRejectsBrokenFiles) {
  struct TestCase {
    const char* content;
    const char* want;
  };
  // One case per check on the content in ReadStat. The second has four fields after the name,
  // reported as 6 with pid and name added. The third has exactly the 22 required fields, so it
  // passes the count and fails on 2x0, which stands in the place of utime.
  const TestCase cases[] = {
      {"1234 no-parens S 1\n", "no command name"},
      {"1234 (x) S 1 2 3\n", "only 6 fields"},
      {"1234 (x) S 1 1234 1234 0 -1 4194560 500 0 0 0 2x0 125 0 0 20 0 7 0 98750 1 2\n",
       "malformed number"},
  };
  for (const TestCase& tc : cases) {
    write("self/stat", tc.content);
    auto st = ReadStat(root_);
    ASSERT_FALSE(st) << tc.content;
    EXPECT_THAT(st.error().Text(), HasSubstr(tc.want));
    EXPECT_THAT(st.error().Text(), HasSubstr(root_ + "/self/stat"));
  }
}

// SetUp creates self but none of the files, so each reader meets a missing path.
TEST_F(ProcfsTest, MissingFilesAreErrors) {
  EXPECT_THAT(ReadStat(root_).error().Text(), HasSubstr("open " + root_ + "/self/stat"));
  EXPECT_FALSE(ReadSoftLimit(root_, "Max open files"));
  EXPECT_FALSE(CountOpenFds(root_));
  EXPECT_FALSE(ReadBootTime(root_));
}

TEST_F(ProcfsTest, ReadSoftLimit) {
  // Limit names contain blanks themselves, so the reader has to strip the whole name before it
  // splits the rest of the line into columns.
  write("self/limits",
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max cpu time              unlimited            unlimited            seconds   \n"
        "Max open files            1024                 524288               files     \n"
        "Max locked memory         8388608              8388608              bytes     \n"
        "Max address space         unlimited            unlimited            bytes     \n"
        "Max open filesystems      7                    7                    things    \n");
  struct TestCase {
    const char* limit;
    std::uint64_t want;
  };
  for (const TestCase& tc : std::initializer_list<TestCase>{{"Max open files", 1024},
                                                            {"Max locked memory", 8388608},
                                                            {"Max address space", kUnlimited},
                                                            {"Max cpu time", kUnlimited}}) {
    auto got = ReadSoftLimit(root_, tc.limit);
    ASSERT_TRUE(got) << tc.limit << ": " << got.error().Text();
    EXPECT_EQ(*got, tc.want) << tc.limit;
  }
  // No line starts with this name, so the reader runs to the end of the file and reports the name
  // it looked for.
  auto missing = ReadSoftLimit(root_, "Max processes");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("no limit \"Max processes\""));
}

TEST_F(ProcfsTest, CountOpenFds) {
  fs::create_directories(root_ + "/self/fd");
  // An existing but empty directory is a count of 0, not an error; the iterator leaves out the dot
  // entries.
  EXPECT_EQ(CountOpenFds(root_).value(), 0);
  for (int i = 0; i < 4; ++i)
    fs::create_symlink("/dev/null", root_ + "/self/fd/" + std::to_string(i));
  EXPECT_EQ(CountOpenFds(root_).value(), 4);
}

TEST_F(ProcfsTest, ReadBootTime) {
  write("stat",
        "cpu  1 2 3 4 5 6 7 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\nintr 12 0 0\nctxt 99\n"
        "btime 1700000000\nprocesses 5\n");
  EXPECT_EQ(ReadBootTime(root_).value(), 1700000000u);
  // Replaces the whole file, so the earlier btime line is gone.
  write("stat", "cpu  1 2 3\nctxt 99\n");
  EXPECT_THAT(ReadBootTime(root_).error().Text(), HasSubstr("no btime"));
}

// Values vary by machine and process, so these are lower bounds and not exact numbers.
TEST(ProcfsRealTest, ReadsOwnProcess) {
  auto st = ReadStat("/proc");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_GE(st->num_threads, 1);
  EXPECT_GT(st->vsize, 0u);
  EXPECT_GT(st->rss, 0);
  EXPECT_GT(ReadBootTime("/proc").value(), 1000000000u);
  EXPECT_GT(ReadSoftLimit("/proc", "Max open files").value(), 0u);
  EXPECT_GT(CountOpenFds("/proc").value(), 2);  // at least stdin, stdout, stderr
}

}  // namespace
}  // namespace diskmon::metrics::procfs
