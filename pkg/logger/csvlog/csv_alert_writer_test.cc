#include "pkg/logger/csvlog/csv_alert_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <sstream>
#include <vector>

#include "pkg/logger/csvlog/csv_alert_reader.h"
#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/io/file.h"
#include "pkg/platform/rotate/backup_name.h"
#include "pkg/platform/rotate/test_util.h"

namespace diskmon::csvlog {
namespace {

using namespace std::chrono;
using fstest::TempDir;
using rotate::testing::Gunzip;
using rotate::testing::ListDir;
using rotate::testing::ModeOf;
using rotate::testing::WriteFile;

const std::string kHeader =
    "CS ID,Node,Device,Status,Time,Health,SCSI Failures,CS AVG IOLAT,DISK READ AVG LAT,"
    "DISK WRITE AVG LAT,SMART 5,SMART 187,SMART 188,SMART 197,SMART 198,SMART 233,SMART "
    "Healthy\n";

const system_clock::time_point kStart = sys_days(year(2024) / 5 / 6) + hours(7);

// Options with a clock that moves one second per rotation.
rotate::Options testOptions(const std::string& dir) {
  rotate::Options opts = AlertLogOptions(dir);
  auto tick = std::make_shared<std::atomic<int>>(0);
  opts.now = [tick] { return kStart + seconds(tick->fetch_add(1)); };
  return opts;
}

analyzer::Alert alert(int64_t id, std::string node = "node") {
  auto cs = std::make_shared<monitor::CS>();
  cs->ID = id;
  cs->NodeName = std::move(node);
  analyzer::Alert a;
  a.Device = "sdb";
  a.DeviceAlert::Alert = std::string(analyzer::kAlertSlowCS);
  a.Time = kStart;
  a.CS = std::move(cs);
  a.Health = 0.5;
  return a;
}

std::string rowText(int64_t id, const std::string& node = "node") {
  std::string out;
  csv::AppendRow(out, NewAlert(alert(id, node)).Record());
  return out;
}

TEST(AlertWriterTest, FirstStartMakesDirectoriesAndHeader) {
  TempDir tmp;
  const std::string dir = tmp.File("a/b") + "/";
  auto w = NewAlertWriter(dir, testOptions(dir));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(io::ReadFile(tmp.File("a/b/alerts.csv")).value_or(""), kHeader);
  EXPECT_EQ(ModeOf(tmp.File("a")), 0744u);
  EXPECT_EQ(ModeOf(tmp.File("a/b")), 0744u);
  EXPECT_EQ(ModeOf(tmp.File("a/b/alerts.csv")), 0644u);
  EXPECT_EQ(ListDir(tmp.File("a/b")), std::vector<std::string>{"alerts.csv"});

  ASSERT_FALSE((*w)->Write(alert(1)));
  ASSERT_FALSE((*w)->Write(alert(2, "with,comma")));
  // Each row is in the file when Write returns.
  EXPECT_EQ(io::ReadFile(tmp.File("a/b/alerts.csv")).value_or(""),
            kHeader + rowText(1) + rowText(2, "with,comma"));
}

TEST(AlertWriterTest, EveryStartRotatesAndTenBackupsRemain) {
  TempDir tmp;
  const std::string dir = tmp.path();
  const std::string current = tmp.File("alerts.csv");
  auto opts = testOptions(dir);
  std::vector<std::string> backups;  // every backup made, oldest first
  for (int run = 0; run < 12; ++run) {
    auto w = NewAlertWriter(dir, opts);
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_FALSE((*w)->Write(alert(run)));
    (*w)->WaitIdleForTest();
    EXPECT_EQ(io::ReadFile(current).value_or(""), kHeader + rowText(run)) << run;
    if (run > 0) {
      // The first run found no file to rotate, so run r's rotation is the
      // clock's reading r-1.
      backups.push_back(rotate::BackupName(current, kStart + seconds(run - 1)) + ".gz");
    }
  }
  // The newest 10 rotated files remain: runs 1..10 (holding the rows of runs
  // 1 to 10); the rotated file of run 0 was dropped.
  std::vector<std::string> want;
  for (size_t i = backups.size() - 10; i < backups.size(); ++i) {
    want.push_back(std::filesystem::path(backups[i]).filename().string());
  }
  want.push_back("alerts.csv");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListDir(tmp.path()), want);
  // The newest backup holds the previous run's header and row.
  EXPECT_EQ(Gunzip(backups.back()), kHeader + rowText(10));
  EXPECT_EQ(Gunzip(backups[backups.size() - 10]), kHeader + rowText(1));
}

TEST(AlertWriterTest, RestartKeepsModeOfReplacedFile) {
  TempDir tmp;
  const std::string dir = tmp.path();
  WriteFile(tmp.File("alerts.csv"), "old rows\n");
  ASSERT_EQ(::chmod(tmp.File("alerts.csv").c_str(), 0600), 0);
  auto w = NewAlertWriter(dir, testOptions(dir));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(ModeOf(tmp.File("alerts.csv")), 0600u);
  EXPECT_EQ(io::ReadFile(tmp.File("alerts.csv")).value_or(""), kHeader);
  (*w)->WaitIdleForTest();
  const std::string backup = rotate::BackupName(tmp.File("alerts.csv"), kStart) + ".gz";
  EXPECT_EQ(Gunzip(backup), "old rows\n");
}

TEST(AlertWriterTest, SizeRotationKeepsRowsWhole) {
  TempDir tmp;
  const std::string dir = tmp.path();
  auto opts = testOptions(dir);
  opts.compress = false;
  opts.max_backups = 0;
  // Rows longer than the header, so that a file without header still holds
  // two rows only.
  const std::string node(200, 'n');
  const size_t rowSize = rowText(100, node).size();
  ASSERT_GT(rowSize, kHeader.size());
  opts.max_size_bytes = static_cast<int64_t>(kHeader.size() + rowSize * 2 + 10);
  auto w = NewAlertWriter(dir, opts);
  ASSERT_TRUE(w) << w.error().Text();
  for (int id = 100; id < 105; ++id) ASSERT_FALSE((*w)->Write(alert(id, node)));
  // The header and two rows fit the first file; the third row starts a
  // second file, without header; the fifth a third.
  const std::string current = tmp.File("alerts.csv");
  auto name = [&](int k) { return rotate::BackupName(current, kStart + seconds(k)); };
  EXPECT_EQ(io::ReadFile(name(0)).value_or(""), kHeader + rowText(100, node) + rowText(101, node));
  EXPECT_EQ(io::ReadFile(name(1)).value_or(""), rowText(102, node) + rowText(103, node));
  EXPECT_EQ(io::ReadFile(current).value_or(""), rowText(104, node));

  // A row larger than the file may hold fails unchanged, the next one fits.
  Error err = (*w)->Write(alert(105, std::string(opts.max_size_bytes, 'x')));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("exceeds maximum file size"), std::string::npos) << err.Text();
  ASSERT_FALSE((*w)->Write(alert(106, node)));
  EXPECT_EQ(io::ReadFile(current).value_or(""), rowText(104, node) + rowText(106, node));
}

TEST(AlertWriterTest, FailsWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  WriteFile(tmp.File("file"), "");
  const std::string dir = tmp.File("file") + "/sub";
  auto w = NewAlertWriter(dir);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "Logger.Rotate: can't make directories for new logfile: mkdir " +
                                  tmp.File("file") + ": Not a directory");
}

// A clock for the retries that tests move by hand.
struct ManualNow {
  system_clock::time_point t = kStart;
  std::function<system_clock::time_point()> Fn() {
    return [this] { return t; };
  }
};

// The CS IDs of the rows of dir/alerts.csv, read back with the reader; fails
// the test on any row that does not read.
std::vector<int64_t> readIDs(const std::string& dir) {
  std::vector<int64_t> ids;
  auto r = NewAlertReader(dir);
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return ids;
  for (;;) {
    auto a = (*r)->Read();
    if (!a) {
      EXPECT_EQ(a.error(), csv::ErrEOF()) << a.error().Text();
      return ids;
    }
    ids.push_back(a->CSID);
  }
}

std::vector<int64_t> idRange(int64_t from, int64_t to) {
  std::vector<int64_t> ids;
  for (int64_t i = from; i <= to; ++i) ids.push_back(i);
  return ids;
}

TEST(AlertWriterTest, AFullDiskKeepsRowsAndWritesThemInOrderOnceFreed) {
  TempDir tmp;
  rotate::testing::FullDisk disk;
  ManualNow now;
  rotate::Options opts = AlertLogOptions(tmp.path());
  opts.now = now.Fn();
  opts.write_file = disk.Fn();
  auto w = NewAlertWriter(tmp.path(), opts);
  ASSERT_TRUE(w) << w.error().Text();
  for (int64_t id = 1; id <= 3; ++id) ASSERT_FALSE((*w)->Write(alert(id)));

  disk.Fill(40);  // part of a row fits
  Error err = (*w)->Write(alert(4));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "write " + AlertLogPath(tmp.path()) + ": No space left on device");
  EXPECT_EQ(io::ReadFile(AlertLogPath(tmp.path())).value_or(""),
            kHeader + rowText(1) + rowText(2) + rowText(3))
      << "the part of row 4 is cut back";
  // Within the retry interval the rows wait without a try.
  for (int64_t id = 5; id <= 8; ++id) {
    now.t += seconds(2);
    EXPECT_FALSE((*w)->Write(alert(id)));
  }
  EXPECT_EQ((*w)->Waiting(), 5u);
  EXPECT_EQ((*w)->NextRetry(), kStart + kAlertLogRetryInterval);
  now.t = kStart + kAlertLogRetryInterval;
  EXPECT_TRUE((*w)->Write(alert(9))) << "a due try that fails again";
  EXPECT_EQ((*w)->WriteErrors(), 2u);

  disk.Free();
  now.t += seconds(9);
  EXPECT_FALSE((*w)->Retry());
  EXPECT_EQ((*w)->Waiting(), 6u) << "not due yet";
  now.t += seconds(1);
  EXPECT_FALSE((*w)->Retry());
  EXPECT_EQ((*w)->Waiting(), 0u);
  EXPECT_EQ((*w)->NextRetry(), std::nullopt);
  ASSERT_FALSE((*w)->Write(alert(10)));
  EXPECT_EQ(readIDs(tmp.path()), idRange(1, 10));
  EXPECT_EQ((*w)->WriteErrors(), 2u);
  EXPECT_EQ((*w)->DroppedRows(), 0u);
}

TEST(AlertWriterTest, BeyondTheLimitTheOldestRowsAreDroppedAndCounted) {
  TempDir tmp;
  rotate::testing::FullDisk disk;
  ManualNow now;
  rotate::Options opts = AlertLogOptions(tmp.path());
  opts.now = now.Fn();
  opts.write_file = disk.Fn();
  disk.Fill(0);
  auto w = NewAlertWriter(tmp.path(), opts);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ((*w)->StartError().Text(),
            "Logger.Write: write " + AlertLogPath(tmp.path()) + ": No space left on device");
  const int64_t rows = kAlertLogWaitingRows + 7;
  for (int64_t id = 1; id <= rows; ++id) static_cast<void>((*w)->Write(alert(id)));
  EXPECT_EQ((*w)->DroppedRows(), 7u);
  EXPECT_EQ((*w)->Waiting(), kAlertLogWaitingRows);
  disk.Free();
  now.t += kAlertLogRetryInterval;
  ASSERT_FALSE((*w)->Retry());
  // The header row waited apart from the rows and was not dropped.
  EXPECT_EQ(io::ReadFile(AlertLogPath(tmp.path())).value_or("").rfind(kHeader + rowText(8), 0), 0u);
  EXPECT_EQ(readIDs(tmp.path()), idRange(8, rows));
}

TEST(AlertWriterTest, StartsOnAReadOnlyOrFullFileSystem) {
  struct TestCase {
    std::string name;
    int openErrno;               // 0: opens
    bool diskFull;               // writes fail with ENOSPC
    std::string wantStartError;  // after the path
  } cases[] = {
      {"read-only", EROFS, false, ": Read-only file system"},
      {"over quota", EDQUOT, false, ": Disk quota exceeded"},
      {"full", 0, true, ": No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.path();
    WriteFile(AlertLogPath(dir), kHeader + rowText(77));  // the last run's
    rotate::testing::FullDisk disk;
    ManualNow now;
    int openErrno = c.openErrno;
    rotate::Options opts = AlertLogOptions(dir);
    opts.now = now.Fn();
    opts.write_file = disk.Fn();
    opts.open_file = [&](const char* path, int flags, mode_t mode) {
      if (openErrno != 0) {
        errno = openErrno;
        return -1;
      }
      return ::open(path, flags, mode);
    };
    if (c.diskFull) disk.Fill(0);
    auto w = NewAlertWriter(dir, opts);
    ASSERT_TRUE(w) << w.error().Text();
    const std::string want =
        c.openErrno != 0
            ? "Logger.Rotate: can't open new logfile: open " + AlertLogPath(dir) + c.wantStartError
            : "Logger.Write: write " + AlertLogPath(dir) + c.wantStartError;
    EXPECT_EQ((*w)->StartError().Text(), want);
    EXPECT_FALSE((*w)->Write(alert(1))) << "waits without a try";

    openErrno = 0;
    disk.Free();
    now.t += kAlertLogRetryInterval;
    EXPECT_EQ((*w)->NextRetry(), now.t);
    if (c.openErrno != 0) {
      // The file is opened again only 30 s after the failed open.
      EXPECT_TRUE((*w)->Retry());
      now.t += seconds(20);
    }
    ASSERT_FALSE((*w)->Retry());
    ASSERT_FALSE((*w)->Write(alert(2)));
    EXPECT_EQ(readIDs(dir), idRange(1, 2));
    // The last run's file was kept aside, whole.
    (*w)->WaitIdleForTest();
    int backups = 0;
    for (const std::string& name : ListDir(tmp.path())) {
      if (name.rfind("alerts-", 0) != 0) continue;
      ++backups;
      EXPECT_EQ(Gunzip(tmp.File(name)), kHeader + rowText(77));
    }
    EXPECT_EQ(backups, 1);
  }
}

TEST(AlertWriterTest, OtherOpenFailuresStillFailTheStart) {
  TempDir tmp;
  rotate::Options opts = AlertLogOptions(tmp.path());
  opts.open_file = [](const char*, int, mode_t) {
    errno = EACCES;
    return -1;
  };
  auto w = NewAlertWriter(tmp.path(), opts);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "Logger.Rotate: can't open new logfile: open " +
                                  AlertLogPath(tmp.path()) + ": Permission denied");
}

// A writer killed with SIGKILL at any moment leaves files of whole rows: a
// child process writes rows (rotating by size now and then) and reports each
// through a pipe; the parent kills it after a number of rows that changes
// from round to round, while it is writing further ones.
TEST(AlertWriterTest, KilledWriterLeavesWholeRows) {
  TempDir tmp;
  const std::string dir = tmp.path();
  for (int round = 0; round < 10; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      rotate::Options opts = AlertLogOptions(dir);
      opts.compress = false;
      opts.max_backups = 0;
      opts.max_size_bytes = 64 << 10;
      auto w = NewAlertWriter(dir, opts);
      if (!w) ::_exit(2);
      // Long rows cross page boundaries of the file.
      const std::string node(3000 + round * 97, 'n');
      for (int64_t id = 0;; ++id) {
        if ((*w)->Write(alert(id, node))) ::_exit(3);
        if (::write(fds[1], "r", 1) != 1) ::_exit(4);
      }
    }
    ::close(fds[1]);
    char buf[64];
    size_t rows = 0;
    const size_t killAfter = 10 + static_cast<size_t>(round) * 7;
    while (rows < killAfter) {
      ssize_t n = ::read(fds[0], buf, std::min(sizeof buf, killAfter - rows));
      ASSERT_GT(n, 0) << "writer stopped early";
      rows += static_cast<size_t>(n);
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    ::close(fds[0]);

    // Every file in the directory reads to its end.
    size_t read = 0;
    for (const std::string& name : ListDir(tmp.path())) {
      std::string content = io::ReadFile(tmp.File(name)).value_or("");
      ASSERT_TRUE(content.empty() || content.back() == '\n') << name << " ends inside a row";
      std::istringstream in(content);
      csv::Reader csvr(in);
      for (;;) {
        auto row = csvr.Read();
        if (!row) {
          ASSERT_EQ(row.error(), csv::ErrEOF()) << name << ": " << row.error().Text();
          break;
        }
        if ((*row)[0] == "CS ID") continue;
        auto a = FromRecord(*row);
        ASSERT_TRUE(a) << name << ": " << a.error().Text();
        ++read;
      }
    }
    EXPECT_GE(read, killAfter) << "round " << round;
    for (const std::string& name : ListDir(tmp.path())) std::filesystem::remove(tmp.File(name));
  }
}

}  // namespace
}  // namespace diskmon::csvlog
