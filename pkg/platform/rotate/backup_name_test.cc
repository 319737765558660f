/*
 * Checks stamps and backup names in both directions: a time is formatted and parsed back, and a
 * rotated path is built and recognised again as a directory entry. Tables of cases cover the
 * accepted and refused forms, and failures print the input concerned. The name tests share a time
 * with one-digit fields and 89 ms, so missing zero padding would show.
 */
#include "pkg/platform/rotate/backup_name.h"

#include <gtest/gtest.h>

namespace diskmon::rotate {
namespace {

using namespace std::chrono;

// Builds a UTC time from its fields by adding durations to the day. Nothing here checks the
// fields, so callers must pass a real date.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, milliseconds ms) {
  return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s) + ms;
}

// The 1999 case adds 999 microseconds to the last millisecond of the year: the stamp must cut them
// off, not round up into 2000. The 2024 case is a leap day.
TEST(FormatStampTest, Layout) {
  struct TestCase {
    TimePoint t;
    std::string want;
  } cases[] = {
      {utc(2021, 3, 4, 5, 6, 7, 89ms), "2021-03-04T05-06-07.089"},
      {utc(1970, 1, 1, 0, 0, 0, 0ms), "1970-01-01T00-00-00.000"},
      {utc(1999, 12, 31, 23, 59, 59, 999ms) + 999us, "1999-12-31T23-59-59.999"},
      {utc(2024, 2, 29, 12, 0, 0, 500ms), "2024-02-29T12-00-00.500"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatStamp(c.t), c.want);
    std::optional<TimePoint> back = ParseStamp(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    // The stamp holds milliseconds, so 59.999999 seconds comes back as 59.999 and the original
    // must be cut the same way before comparing.
    EXPECT_EQ(*back, floor<milliseconds>(c.t)) << c.want;
  }
}

// The first and the "too long" string have 19 and 24 characters instead of 23 and fail on length.
// The colon, space and letter cases fail on the layout, while month 13, day 30 of February, hour
// 24, minute 60 and second 60 fit the layout and fail on the range checks.
TEST(ParseStampTest, RejectsMalformed) {
  for (std::string_view s : {
           "2021-03-04T05-06-07",       // no milliseconds
           "2021-03-04T05:06:07.089",   // colons
           "2021-03-04 05-06-07.089",   // no T
           "2021-13-04T05-06-07.089",   // month 13
           "2021-02-30T05-06-07.089",   // no such day
           "2021-03-04T24-06-07.089",   // hour 24
           "2021-03-04T05-60-07.089",   // minute 60
           "2021-03-04T05-06-60.089",   // second 60
           "2021-03-04T05-06-07.0a9",   // letter
           "2021-03-04T05-06-07.0890",  // too long
           "",
       }) {
    EXPECT_FALSE(ParseStamp(s).has_value()) << s;
  }
}

// Covers a name without extension, where the stamp ends the name, and one with two, where the
// stamp goes before the last: "app.tar.gz" becomes "app.tar-<stamp>.gz".
TEST(BackupNameTest, StampGoesBetweenBaseAndExtension) {
  const TimePoint t = utc(2021, 3, 4, 5, 6, 7, 89ms);
  struct TestCase {
    std::string filename;
    std::string want;
  } cases[] = {
      {"/var/log/disks-monitor/dc1/disks-monitor.log",
       "/var/log/disks-monitor/dc1/disks-monitor-2021-03-04T05-06-07.089.log"},
      {"/var/log/disks-monitor/alerts.csv",
       "/var/log/disks-monitor/alerts-2021-03-04T05-06-07.089.csv"},
      {"app", "app-2021-03-04T05-06-07.089"},
      {"dir/app.tar.gz", "dir/app.tar-2021-03-04T05-06-07.089.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupName(c.filename, t), c.want) << c.filename;
}

// The same entry "app-<stamp>.gz" counts as compressed for "app" but as plain for "app.gz". With
// ".csv.gz.gz", taking off one ".gz" leaves a name that doesn't end in ".csv", and a double hyphen
// leaves a stamp that is one character too long.
TEST(ParseBackupNameTest, AcceptsOnlyRotatedFilesOfTheSameFile) {
  const TimePoint t = utc(2021, 3, 4, 5, 6, 7, 89ms);
  struct TestCase {
    std::string filename;
    std::string entry;
    bool match;
    bool compressed;
  } cases[] = {
      {"/d/alerts.csv", "alerts-2021-03-04T05-06-07.089.csv", true, false},
      {"/d/alerts.csv", "alerts-2021-03-04T05-06-07.089.csv.gz", true, true},
      {"app", "app-2021-03-04T05-06-07.089", true, false},
      {"app", "app-2021-03-04T05-06-07.089.gz", true, true},
      {"x/app.gz", "app-2021-03-04T05-06-07.089.gz", true, false},
      {"x/app.gz", "app-2021-03-04T05-06-07.089.gz.gz", true, true},
      {"/d/alerts.csv", "alerts.csv", false, false},
      {"/d/alerts.csv", "other-2021-03-04T05-06-07.089.csv", false, false},
      {"/d/alerts.csv", "alerts-2021-03-04T05-06-07.089.log", false, false},
      {"/d/alerts.csv", "alerts-2021-03-04T05-06-07.089.csv.gz.tmp", false, false},
      {"/d/alerts.csv", "alerts-2021-03-04T05-06-07.089.csv.gz.gz", false, false},
      {"/d/alerts.csv", "alerts-2021-03-04T05-06-07.csv", false, false},
      {"/d/alerts.csv", "alerts-2021-02-30T05-06-07.089.csv", false, false},
      {"/d/alerts.csv", "xalerts-2021-03-04T05-06-07.089.csv", false, false},
      {"/d/alerts.csv", "alerts--2021-03-04T05-06-07.089.csv", false, false},
  };
  for (const auto& c : cases) {
    std::optional<Backup> b = ParseBackupName(c.filename, c.entry);
    ASSERT_EQ(b.has_value(), c.match) << c.filename << " " << c.entry;
    // Entries that rightly don't match have no Backup to look into.
    if (!b) continue;
    EXPECT_EQ(b->name, c.entry);
    EXPECT_EQ(b->time, t) << c.entry;
    EXPECT_EQ(b->compressed, c.compressed) << c.entry;
  }
}

TEST(ParseBackupNameTest, ReadsBackWhatBackupNameMakes) {
  const TimePoint t = utc(2030, 7, 1, 23, 0, 59, 1ms);
  const std::string name = BackupName("/var/log/x/disks-monitor.log", t);
  // ParseBackupName expects a bare entry name, so the directory is cut off first.
  const std::string entry = name.substr(name.rfind('/') + 1);
  std::optional<Backup> b = ParseBackupName("/var/log/x/disks-monitor.log", entry);
  ASSERT_TRUE(b.has_value()) << entry;
  EXPECT_EQ(b->time, t);
}

}  // namespace
}  // namespace diskmon::rotate
