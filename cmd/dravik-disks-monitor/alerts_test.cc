/*
 * Checks the alerts listing from the command line down to single cells. Most cases write an
 * alerts.csv into a temporary directory, run the whole application on it through runAlerts, and
 * compare exit status, standard output and standard error exactly. The rest call printCell on its
 * own and compare the headers of the alerts and health tables. The expected texts depend on column
 * widths, so a change to a header or a sample row shifts the padding of whole columns.
 */
#include "cmd/dravik-disks-monitor/alerts.h"

#include <gtest/gtest.h>

#include <limits>

#include "cmd/dravik-disks-monitor/app.h"
#include "cmd/dravik-disks-monitor/health.h"
#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/rotate/test_util.h"

namespace diskmon::cmd {
namespace {

using fstest::TempDir;
using rotate::testing::WriteFile;

const std::string kHeader =
    "CS ID,Node,Device,Status,Time,Health,SCSI Failures,CS AVG IOLAT,DISK READ AVG LAT,"
    "DISK WRITE AVG LAT,SMART 5,SMART 187,SMART 188,SMART 197,SMART 198,SMART 233,SMART "
    "Healthy\n";
const std::string kRows =
    "1,n1,sda,Slow Disk,2024-01-02 03:04:05,0.125000,3.000000,0.125000,0.005000,1.234000,"
    "0.000000,n/a,n/a,2.500000,3.500000,n/a,true\n"
    "1027,\"node, two\",sdb,Failed CS,2024-12-31 23:59:59,1.000000,n/a,n/a,n/a,n/a,n/a,n/a,n/a,"
    "n/a,n/a,n/a,false\n"
    "5,n3,nvme0n1,Slow CS,2024-06-01 00:00:00,0.500000,NaN,+Inf,-Inf,abc,12345.000000,1.000000,"
    "0.000000,0.000000,0.000000,99.000000,n/a\n";

// Holds only for all of kRows, because the widest cells set the spacing: "node, two" widens Node
// and "nvme0n1" widens Disk.
const std::string kHeaderLine =
    " CS   Node      Disk    Status    Time                Health(%) SCSI Failures CS IOLAT(s) "
    "Disk RD_LAT(s) WR_LAT(s) SMART 5 187 188 197 198 233 Healthy \n";

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

RunResult runAlerts(const std::string& dir) {
  // Both streams are captured in memory, so the test can tell listing output from error text.
  io::StringWriter out, err;
  cli::App app = NewApp();
  app.stdout_writer = &out;
  app.stderr_writer = &err;
  int status = app.Run({"dravik-disks-monitor", "alerts", "--log.dir=" + dir});
  return {status, out.Contents(), err.Contents()};
}

TEST(AlertsCommandTest, ListsTheFile) {
  TempDir dir;
  WriteFile(dir.File("alerts.csv"), kHeader + kRows);
  RunResult r = runAlerts(dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // In the first row, health 0.125 becomes 12.5 and prints as 12, and the latency 0.125 prints as
  // 0.12, both ties going to the even digit. 0.005 prints as 0.01 because its nearest double lies
  // slightly above the tie.
  EXPECT_EQ(
      r.out,
      kHeaderLine +
          " 1    n1        sda     Slow Disk 2024-01-02 03:04:05 12        3             0.12 "
          "       0.01           1.23      0       n/a n/a 2   4   n/a true    \n"
          " 1027 node, two sdb     Failed CS 2024-12-31 23:59:59 100       n/a           n/a  "
          "       n/a            n/a       n/a     n/a n/a n/a n/a n/a false   \n"
          " 5    n3        nvme0n1 Slow CS   2024-06-01 00:00:00 50        NaN           +Inf "
          "       -Inf           n/a       12345   1   0   0   0   99  n/a     \n");
}

// With no rows, the headers alone set the widths, and reaching the end of the file right after the
// header is a success. A file without even a header is an error, as the "empty file" case of
// Failures shows.
TEST(AlertsCommandTest, HeaderOnly) {
  TempDir dir;
  WriteFile(dir.File("alerts.csv"), kHeader);
  RunResult r = runAlerts(dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      " CS Node Disk Status Time Health(%) SCSI Failures CS IOLAT(s) Disk RD_LAT(s) WR_LAT(s) "
      "SMART 5 187 188 197 198 233 Healthy \n");
}

TEST(AlertsCommandTest, Failures) {
  struct TestCase {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string out;
    std::string err;  // with <path> for the file's path
  };
  const TestCase cases[] = {
      {"missing file", std::nullopt, "", "open <path>: No such file or directory\n"},
      {"empty file", "", "", "EOF\n"},
      {"header of 16 fields", "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p\n" + kRows, "",
       "invalid CSV header format: [a b c d e f g h i j k l m n o p]\n"},
      {"a later row with a wrong field count",
       kHeader + kRows.substr(0, kRows.find('\n') + 1) + "1,2\n" + kRows,
       " CS Node Disk Status    Time                Health(%) SCSI Failures CS IOLAT(s) Disk "
       "RD_LAT(s) WR_LAT(s) SMART 5 187 188 197 198 233 Healthy \n"
       " 1  n1   sda  Slow Disk 2024-01-02 03:04:05 12        3             0.12        0.01   "
       "        1.23      0       n/a n/a 2   4   n/a true    \n",
       "line 3: wrong number of fields: 2, want 17\n"},
      {"a later row with a bad time",
       kHeader + "1,n1,sda,Slow Disk,yesterday,0.5,n/a,n/a,n/a,n/a,n/a,n/a,n/a,n/a,n/a,n/a,n/a\n",
       " CS Node Disk Status Time Health(%) SCSI Failures CS IOLAT(s) Disk RD_LAT(s) WR_LAT(s) "
       "SMART 5 187 188 197 198 233 Healthy \n",
       "parsing time \"yesterday\": not a valid time as YYYY-MM-DD hh:mm:ss\n"},
  };
  for (const TestCase& tc : cases) {
    TempDir dir;
    if (tc.content) WriteFile(dir.File("alerts.csv"), *tc.content);
    RunResult r = runAlerts(dir.path());
    EXPECT_EQ(r.status, 1) << tc.name;
    EXPECT_EQ(r.out, tc.out) << tc.name;
    // The temporary directory's name is known only at run time, so the path is filled in here.
    std::string err = tc.err;
    if (auto p = err.find("<path>"); p != std::string::npos) {
      err.replace(p, 6, dir.File("alerts.csv"));
    }
    EXPECT_EQ(r.err, err) << tc.name;
  }
}

TEST(PrintCellTest, Formats) {
  struct TestCase {
    std::string format;
    CellValue value;
    std::string want;
  };
  // 12.5 and 13.5 show that ties go to the even digit rather than up, and 1e21 shows that large
  // values are written out without an exponent. A missing value gives the same text under each
  // verb tried.
  const TestCase cases[] = {
      {" %d\t", int64_t{-7}, " -7\t"},
      {"%s\t", std::string("a b"), "a b\t"},
      {"%.0f\t", 12.5, "12\t"},
      {"%.0f\t", 13.5, "14\t"},
      {"%.0f\t", 0.125 * 100, "12\t"},
      {"%.2f\t", 0.125, "0.12\t"},
      {"%.2f\t", 1e21, "1000000000000000000000.00\t"},
      {"%.2f\t", -std::numeric_limits<double>::infinity(), "-Inf\t"},
      {"%t\t", true, "true\t"},
      {"%t\t", false, "false\t"},
      {"%.2f\t", CellValue(), "n/a\t"},
      {" %d\t", CellValue(), "n/a\t"},
      {"%t\t", Maybe(std::optional<bool>()), "n/a\t"},
      {"%.0f\t", Maybe(std::optional<double>(3)), "3\t"},
  };
  for (const TestCase& tc : cases) {
    io::StringWriter out;
    tabwriter::Writer w(out, 0, 0, ' ');
    printCell(w, tc.format, tc.value);
    // Without padding, a lone tab-ended cell prints as its text.
    std::string want = tc.want.substr(0, tc.want.size() - 1);
    // Flush must come before the output is read.
    ASSERT_FALSE(w.Flush());
    EXPECT_EQ(out.Contents(), want) << tc.format;
  }
}

TEST(ListingTablesTest, BothEndWithTheSameReadingColumns) {
  const std::vector<std::string_view> alerts = alertsTable().Headers();
  const std::vector<std::string_view> health = healthTable().Headers();
  const std::vector<std::string_view> readings = {
      "SCSI Failures", "CS IOLAT(s)", "Disk RD_LAT(s)", "WR_LAT(s)", "SMART 5", "187", "188", "197",
      "198",           "233",         "Healthy"};
  // Six leading columns belong to an alert and five to a health row; a column added to either
  // listing changes its number here. Comparing the tails then proves that the shared columns come
  // last and in the same order.
  ASSERT_EQ(alerts.size(), 6 + readings.size());
  ASSERT_EQ(health.size(), 5 + readings.size());
  EXPECT_EQ(std::vector(alerts.end() - readings.size(), alerts.end()), readings);
  EXPECT_EQ(std::vector(health.end() - readings.size(), health.end()), readings);
}

}  // namespace
}  // namespace diskmon::cmd
