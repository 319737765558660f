/*
 * Writes small CSV files into a temporary directory, opens them with NewAlertReader and checks
 * both the rows that come back and the exact error texts. One test covers files that open,
 * draining each through readAll until the first error; the other covers files on which
 * NewAlertReader itself must fail.
 */
#include "pkg/logger/csvlog/csv_alert_reader.h"

#include <gtest/gtest.h>

#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/rotate/test_util.h"

namespace diskmon::csvlog {
namespace {

using fstest::TempDir;
using rotate::testing::WriteFile;

const std::string kHeader =
    "CS ID,Node,Device,Status,Time,Health,SCSI Failures,CS AVG IOLAT,DISK READ AVG LAT,"
    "DISK WRITE AVG LAT,SMART 5,SMART 187,SMART 188,SMART 197,SMART 198,SMART 233,SMART "
    "Healthy\n";
const std::string kRow1 =
    "1,n1,sda,Slow Disk,2024-01-02 03:04:05,0.500000,n/a,0.100000,n/a,n/a,n/a,n/a,n/a,n/a,n/a,"
    "n/a,n/a\n";
const std::string kRow2 =
    "2,\"n,2\",sdb,Failed CS,2024-01-02 03:04:06,0.000000,1.000000,n/a,n/a,n/a,n/a,n/a,n/a,n/a,"
    "n/a,n/a,true\r\n";

struct ReadAll {
  std::vector<int64_t> ids;  // CS IDs of the alerts read
  std::string err;           // the error that ended the reading; empty at the end
};

// Stops at the first error of either kind: rows behind a bad one are not read, and err stays empty
// only when that error was the end of the file.
ReadAll readAll(AlertReader& r) {
  ReadAll res;
  for (;;) {
    auto a = r.Read();
    if (!a) {
      if (a.error() != csv::ErrEOF()) res.err = a.error().Text();
      return res;
    }
    res.ids.push_back(a->CSID);
  }
}

TEST(AlertReaderTest, Reads) {
  struct TestCase {
    std::string name;
    std::string content;
    std::vector<int64_t> ids;
    std::string err;
  };
  const TestCase cases[] = {
      {"header only", kHeader, {}, ""},
      {"rows, crlf and quotes", kHeader + kRow1 + kRow2, {1, 2}, ""},
      {"a data row is taken as the header", kRow1 + kRow2, {2}, ""},
      {"later row with 16 fields",
       kHeader + kRow1 + "3,a,b,c,d,e,f,g,h,i,j,k,l,m,n,o\n" + kRow2,
       {1},
       "line 3: wrong number of fields: 16, want 17"},
      {"later row with a bad health",
       kHeader + kRow1 + "3,n,sdc,Slow CS,2024-01-02 03:04:05,abc," +
           "n/a,n/a,n/a,n/a,n/a,n/a,n/a,n/a,n/a,n/a,n/a\n",
       {1},
       "parsing health \"abc\": invalid number"},
      {"bare quote",
       kHeader + "1,n\"1" + kRow1.substr(4),
       {},
       "line 2, column 4: bare \" in unquoted field"},
  };
  for (const TestCase& tc : cases) {
    TempDir dir;
    WriteFile(dir.File("alerts.csv"), tc.content);
    auto r = NewAlertReader(dir.path());
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Text();
    ReadAll got = readAll(**r);
    EXPECT_EQ(got.ids, tc.ids) << tc.name;
    EXPECT_EQ(got.err, tc.err) << tc.name;
  }
}

TEST(AlertReaderTest, OpenFailures) {
  TempDir dir;
  const std::string path = dir.File("alerts.csv");
  auto missing = NewAlertReader(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + path + ": No such file or directory");

  // A trailing slash does not double it in the path.
  auto slash = NewAlertReader(dir.path() + "/");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().Text(), "open " + path + ": No such file or directory");

  // An empty file opens without trouble; the end of file comes from reading the header row.
  WriteFile(path, "");
  auto empty = NewAlertReader(dir.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), csv::ErrEOF());

  // The letters a to p make 16 fields, one short of the 17 required, so the valid row below is
  // never reached.
  WriteFile(path, "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p\n" + kRow1);
  auto short_header = NewAlertReader(dir.path());
  ASSERT_FALSE(short_header);
  EXPECT_EQ(short_header.error().Text(),
            "invalid CSV header format: [a b c d e f g h i j k l m n o p]");

  // The b behind the closing quote is the fourth character, hence column 4.
  WriteFile(path, "\"a\"b\n");
  auto bad = NewAlertReader(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "line 1, column 4: \" in quoted field not followed by a separator");
}

}  // namespace
}  // namespace diskmon::csvlog
