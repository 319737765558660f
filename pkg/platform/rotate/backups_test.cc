/*
 * Runs CleanUpBackups on temporary folders filled with made-up rotated files and compares the
 * folder listing afterwards. The current file need not exist, since its path just supplies the
 * directory and the name pattern. An Error tests true on failure, so ASSERT_FALSE around the call
 * means that the pass succeeded; the default stop_token never asks for a stop.
 */
#include "pkg/platform/rotate/backups.h"

#include <fcntl.h>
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
using testing::WriteFile;

// Gives path a modification time of `seconds` after the epoch.
void setMtime(const std::string& path, time_t seconds) {
  // The first element is the access time, the second the modification time.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(CleanUpBackupsTest, KeepsNewestByStampAndLeavesOtherFilesAlone) {
  TempDir dir;
  const std::string current = dir.File("alerts.csv");
  // Oldest stamp first; the modification times run the other way so that
  // only the names can give the right order.
  const std::vector<std::string> rotated = {
      "alerts-2020-12-31T23-59-59.999.csv.gz", "alerts-2021-01-01T00-00-00.000.csv",
      "alerts-2021-01-01T00-00-00.001.csv.gz", "alerts-2021-06-01T10-00-00.000.csv",
      "alerts-2022-01-01T00-00-00.000.csv.gz",
  };
  for (size_t i = 0; i < rotated.size(); ++i) {
    WriteFile(dir.File(rotated[i]), rotated[i]);
    // The oldest stamp gets time 1000000 and the newest 999996. A pass that went by modification
    // time would keep entries 0 to 2 instead of 2 to 4.
    setMtime(dir.File(rotated[i]), static_cast<time_t>(1000000 - i));
  }
  // The stamps of 2019 are older than those of the rotated files, so these two would be the first
  // to go if they were wrongly counted as backups.
  const std::vector<std::string> others = {"alerts.csv", "other-2019-01-01T00-00-00.000.csv",
                                           "alerts-2019-01-01T00-00-00.000.csv.gz.tmp", "notes"};
  for (const auto& name : others) WriteFile(dir.File(name), name);

  ASSERT_FALSE(CleanUpBackups(current, 3, /*compress=*/false, std::stop_token()));

  std::vector<std::string> want = others;
  // The limit falls between two stamps one millisecond apart: the file of 00-00-00.000 goes and
  // that of 00-00-00.001 stays.
  want.insert(want.end(), rotated.end() - 3, rotated.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListDir(dir.path()), want);
  // Each file was filled with its own name, so a changed content shows up here.
  for (const auto& name : others) EXPECT_EQ(io::ReadFile(dir.File(name)).value_or(""), name);
}

// With a limit of 2 the oldest of three files must vanish without leaving a ".gz", and the other
// two must be replaced by their compressed form.
TEST(CleanUpBackupsTest, CompressesKeptFilesOnly) {
  TempDir dir;
  const std::string current = dir.File("app.log");
  WriteFile(dir.File("app-2021-01-01T00-00-00.000.log"), "oldest");
  WriteFile(dir.File("app-2021-01-02T00-00-00.000.log"), "middle");
  WriteFile(dir.File("app-2021-01-03T00-00-00.000.log"), "newest");

  ASSERT_FALSE(CleanUpBackups(current, 2, /*compress=*/true, std::stop_token()));

  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"app-2021-01-02T00-00-00.000.log.gz",
                                                           "app-2021-01-03T00-00-00.000.log.gz"}));
  EXPECT_EQ(Gunzip(dir.File("app-2021-01-02T00-00-00.000.log.gz")), "middle");
  EXPECT_EQ(Gunzip(dir.File("app-2021-01-03T00-00-00.000.log.gz")), "newest");
}

TEST(CleanUpBackupsTest, PlainTwinOfCompressedFileIsRemoved) {
  TempDir dir;
  const std::string current = dir.File("app.log");
  WriteFile(dir.File("app-2021-01-01T00-00-00.000.log"), "partly compressed before a crash");
  // This isn't gzip data, which doesn't matter here: the twin is recognised by its name and not
  // opened.
  WriteFile(dir.File("app-2021-01-01T00-00-00.000.log.gz"), "complete gzip");

  // A limit of 0 keeps all backups, so the removal seen below comes from the compression step.
  ASSERT_FALSE(CleanUpBackups(current, 0, /*compress=*/true, std::stop_token()));

  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"app-2021-01-01T00-00-00.000.log.gz"});
  // The unchanged text shows that the plain copy wasn't compressed over the existing file.
  EXPECT_EQ(io::ReadFile(dir.File("app-2021-01-01T00-00-00.000.log.gz")).value_or(""),
            "complete gzip");
}

// Three files make two rotations. With a limit of 1 both files of January 2 stay and the one of
// January 1 goes; counting files would delete one of the pair as well. The plain twin stays
// because redundant copies are dropped only when compression is on.
TEST(CleanUpBackupsTest, TwinsCountAsOneBackup) {
  TempDir dir;
  const std::string current = dir.File("app.log");
  WriteFile(dir.File("app-2021-01-01T00-00-00.000.log"), "old");
  WriteFile(dir.File("app-2021-01-02T00-00-00.000.log"), "new");
  WriteFile(dir.File("app-2021-01-02T00-00-00.000.log.gz"), "new gz");

  ASSERT_FALSE(CleanUpBackups(current, 1, /*compress=*/false, std::stop_token()));

  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"app-2021-01-02T00-00-00.000.log",
                                                           "app-2021-01-02T00-00-00.000.log.gz"}));
}

TEST(CleanUpBackupsTest, NoLimitAndNoCompressionChangesNothing) {
  TempDir dir;
  const std::string current = dir.File("app.log");
  for (int d = 1; d <= 5; ++d)
    WriteFile(dir.File(fmt::format("app-2021-01-0{}T00-00-00.000.log", d)), "x");
  const auto before = ListDir(dir.path());

  ASSERT_FALSE(CleanUpBackups(current, 0, /*compress=*/false, std::stop_token()));

  EXPECT_EQ(ListDir(dir.path()), before);
}

// The folder "gone" is not created, so reading the directory fails before any file is handled, and
// the error must name that folder.
TEST(CleanUpBackupsTest, MissingDirectoryIsAnError) {
  TempDir dir;
  Error err = CleanUpBackups(dir.File("gone/app.log"), 1, true, std::stop_token());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(dir.File("gone")), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace diskmon::rotate
