/*
 * Runs GzipFile on files in a temporary folder and checks what is left there: the compressed file
 * alone after success, the untouched source after a stop, nothing when the source is missing.
 * Listing the whole folder also reveals a forgotten temporary file.
 */
#include "pkg/platform/rotate/gzip_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/io/file.h"
#include "pkg/platform/rotate/test_util.h"

namespace diskmon::rotate {
namespace {

using fstest::TempDir;
using testing::Gunzip;
using testing::ListDir;
using testing::ModeOf;
using testing::WriteFile;

// Several compression chunks of data that does not repeat trivially.
std::string sampleData() {
  std::string s;
  // The product wraps at 100003 and so scatters the numbers (0, 7919, 15838, ...). 300 KiB takes
  // five reads of 64 KiB, so the copy loop has to join several chunks.
  for (int i = 0; s.size() < 300 * 1024; ++i)
    s += "line " + std::to_string(i * 7919 % 100003) + "\n";
  return s;
}

TEST(GzipFileTest, ReplacesFileWithGzipKeepingMode) {
  TempDir dir;
  const std::string src = dir.File("a-2021-03-04T05-06-07.089.log");
  const std::string data = sampleData();
  WriteFile(src, data);
  ASSERT_EQ(::chmod(src.c_str(), 0600), 0);

  ASSERT_FALSE(GzipFile(src, src + ".gz", std::stop_token()));

  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a-2021-03-04T05-06-07.089.log.gz"});
  EXPECT_EQ(Gunzip(src + ".gz"), data);
  EXPECT_EQ(ModeOf(src + ".gz"), 0600u);
}

// The first read already reports the end, yet closing must still produce a valid gzip file.
TEST(GzipFileTest, EmptyFile) {
  TempDir dir;
  const std::string src = dir.File("empty");
  WriteFile(src, "");
  ASSERT_FALSE(GzipFile(src, src + ".gz", std::stop_token()));
  EXPECT_EQ(Gunzip(src + ".gz"), "");
  EXPECT_FALSE(std::filesystem::exists(src));
}

TEST(GzipFileTest, StopLeavesSourceAndNoPartialOutput) {
  TempDir dir;
  const std::string src = dir.File("a.log");
  WriteFile(src, sampleData());
  std::stop_source stop;
  // Requested before the call, so the copy stops ahead of its first read, when the temporary file
  // already exists and has to be removed.
  stop.request_stop();

  EXPECT_FALSE(GzipFile(src, src + ".gz", stop.get_token()));

  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});
  EXPECT_EQ(io::ReadFile(src).value_or(""), sampleData());
}

TEST(GzipFileTest, MissingSourceIsNamed) {
  TempDir dir;
  const std::string src = dir.File("missing.log");
  Error err = GzipFile(src, src + ".gz", std::stop_token());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + src + ": No such file or directory");
  // The source is opened first, so no temporary file is created when that fails.
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(GzipFileTest, OverwritesStaleTemporaryFile) {
  TempDir dir;
  const std::string src = dir.File("a.log");
  WriteFile(src, "fresh\n");
  // Longer than the gzip file that replaces it, so without truncation its tail would remain.
  WriteFile(src + ".gz.tmp", "stale leftover of an interrupted run");

  ASSERT_FALSE(GzipFile(src, src + ".gz", std::stop_token()));

  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log.gz"});
  EXPECT_EQ(Gunzip(src + ".gz"), "fresh\n");
}

}  // namespace
}  // namespace diskmon::rotate
