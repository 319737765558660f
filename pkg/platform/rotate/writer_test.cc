/*
 * Drives the Writer against a real temporary directory and judges it by what is left on disk:
 * names, contents, modes and error texts. The fixture hands each Writer built from its options a
 * clock that moves when the test says so, which makes the names of rotated files predictable, and
 * a sink for errors of the background task, which must be empty when the test ends. Failing disks
 * are played through the open_file and write_file hooks. Where compression matters, a test waits
 * for the background task before it lists the directory, and before the Writer is destroyed, since
 * closing abandons a pass in progress.
 */
#include "pkg/platform/rotate/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/io/file.h"
#include "pkg/platform/rotate/test_util.h"

namespace diskmon::rotate {
namespace {

using namespace std::chrono;
using fstest::TempDir;
using testing::FullDisk;
using testing::Gunzip;
using testing::ListDir;
using testing::ModeOf;
using testing::WriteFile;
using StringList = std::vector<std::string>;
using TimePoint = system_clock::time_point;

// Builds a UTC instant from calendar parts. utc(2021, 3, 4, 5, 6, 7, 89ms) shows up in a rotated
// name as 2021-03-04T05-06-07.089.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, milliseconds ms) {
  return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s) + ms;
}

// A clock that stands still until advanced; safe to read from any thread.
class FakeNow {
 public:
  explicit FakeNow(TimePoint t) : t_(t) {}
  TimePoint operator()() const { return t_.load(); }
  // The load and the store are two steps, so only one thread may advance the clock at a time;
  // readers on other threads see either the old or the new time.
  void Advance(nanoseconds d) { t_.store(t_.load() + d); }
  // The returned function keeps a pointer to this clock, so later advances reach a Writer that
  // already holds it. The clock must outlive that Writer.
  std::function<TimePoint()> Fn() {
    return [this] { return (*this)(); };
  }

 private:
  std::atomic<TimePoint> t_;
};

// Collects errors of the background task.
class ErrorSink {
 public:
  // The Writer calls this function on its background task, hence the lock around texts_. It
  // captures this, so the sink must outlive the Writer.
  std::function<void(const Error&)> Fn() {
    return [this](const Error& err) {
      std::lock_guard lock(mu_);
      texts_.push_back(err.Text());
    };
  }
  StringList Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  StringList texts_;
};

class WriterTest : public ::testing::Test {
 protected:
  // With maxBackups 0 and compress false, scheduleCleanUp returns at once: no background task
  // starts and rotated files stay plain, so such tests need not wait for anything.
  Options opts(const std::string& name, int64_t maxSize, int maxBackups, bool compress) {
    return Options{.filename = dir_.File(name),
                   .max_size_bytes = maxSize,
                   .max_backups = maxBackups,
                   .compress = compress,
                   .now = now_.Fn(),
                   .on_background_error = errors_.Fn()};
  }
  // Runs after the test body, whose local Writers are destroyed by then. Their destructors join
  // the background task, so no error can arrive after this check.
  void TearDown() override { EXPECT_EQ(errors_.Texts(), StringList{}); }

  TempDir dir_;
  FakeNow now_{utc(2021, 3, 4, 5, 6, 7, 89ms)};
  ErrorSink errors_;
};

TEST_F(WriterTest, FileIsOpenedAtFirstWriteNotAtConstruction) {
  Writer w(opts("sub/app.log", 100, 0, false));
  // Not even the directory "sub" may exist yet; openNew makes it during the first Write.
  EXPECT_EQ(ListDir(dir_.path()), StringList{});
  ASSERT_FALSE(w.Write("one\n"));
  EXPECT_EQ(io::ReadFile(dir_.File("sub/app.log")).value_or(""), "one\n");
}

TEST_F(WriterTest, AppendsToExistingFileAcrossWriters) {
  {
    // Leaving the block destroys this Writer and closes the file. The next one finds 10 bytes on
    // disk, and 10 + 11 is within 100, so it appends.
    Writer first(opts("app.log", 100, 3, true));
    ASSERT_FALSE(first.Write("first run\n"));
  }
  Writer second(opts("app.log", 100, 3, true));
  ASSERT_FALSE(second.Write("second run\n"));
  ASSERT_FALSE(second.Close());
  // A closed writer opens the file again and still appends.
  ASSERT_FALSE(second.Write("after close\n"));

  EXPECT_EQ(ListDir(dir_.path()), StringList{"app.log"});
  EXPECT_EQ(io::ReadFile(dir_.File("app.log")).value_or(""),
            "first run\nsecond run\nafter close\n");
}

TEST_F(WriterTest, RotatedFileIsNamedWithUtcStamp) {
  struct TestCase {
    std::string name;
    std::string rotated;
  } cases[] = {
      {"disks-monitor.log", "disks-monitor-2021-03-04T05-06-07.089.log"},
      {"alerts.csv", "alerts-2021-03-04T05-06-07.089.csv"},
  };
  for (const auto& c : cases) {
    Writer w(opts(c.name, 100, 0, false));
    ASSERT_FALSE(w.Write("before\n"));
    // The clock stands still, so the stamp is the fixture's start time. It goes between the stem
    // and the extension, whatever the extension is.
    ASSERT_FALSE(w.Rotate());
    ASSERT_FALSE(w.Write("after\n"));
    EXPECT_EQ(io::ReadFile(dir_.File(c.rotated)).value_or(""), "before\n") << c.name;
    EXPECT_EQ(io::ReadFile(dir_.File(c.name)).value_or(""), "after\n") << c.name;
  }
  EXPECT_EQ(ListDir(dir_.path()),
            (StringList{"alerts-2021-03-04T05-06-07.089.csv", "alerts.csv",
                        "disks-monitor-2021-03-04T05-06-07.089.log", "disks-monitor.log"}));
}

TEST_F(WriterTest, RotatesBeforeAWriteThatWouldPassTheMaximum) {
  // The third write comes at second 10: the file holds 5 + 5 = 10 bytes, and 10 + 1 > 10 rotates
  // it under that stamp. "k" at second 12 and "uv" at second 14 do the same after 1 + 9 bytes
  // each.
  Writer w(opts("app.log", 10, 0, false));
  // The clock moves on one second before each write; rotated names show
  // which write started a new file.
  for (std::string_view data : {"12345", "67890", "a", "bcdefghij", "k", "lmnopqrst", "uv"}) {
    now_.Advance(1s);
    ASSERT_FALSE(w.Write(data)) << data;
  }
  // Exactly the maximum fits; one byte more starts a new file.
  EXPECT_EQ(ListDir(dir_.path()),
            (StringList{"app-2021-03-04T05-06-10.089.log", "app-2021-03-04T05-06-12.089.log",
                        "app-2021-03-04T05-06-14.089.log", "app.log"}));
  EXPECT_EQ(io::ReadFile(dir_.File("app-2021-03-04T05-06-10.089.log")).value_or(""), "1234567890");
  EXPECT_EQ(io::ReadFile(dir_.File("app-2021-03-04T05-06-12.089.log")).value_or(""), "abcdefghij");
  EXPECT_EQ(io::ReadFile(dir_.File("app-2021-03-04T05-06-14.089.log")).value_or(""), "klmnopqrst");
  EXPECT_EQ(io::ReadFile(dir_.File("app.log")).value_or(""), "uv");
}

TEST_F(WriterTest, ExistingFileIsRotatedWhenTheWriteDoesNotFit) {
  WriteFile(dir_.File("app.log"), "12345678");
  Writer w(opts("app.log", 10, 0, false));
  // No file is open yet, so the decision falls in openExistingOrNew, from the size on disk: 8 + 3
  // = 11 > 10 moves the old file aside without opening it.
  ASSERT_FALSE(w.Write("abc"));
  EXPECT_EQ(io::ReadFile(dir_.File("app-2021-03-04T05-06-07.089.log")).value_or(""), "12345678");
  EXPECT_EQ(io::ReadFile(dir_.File("app.log")).value_or(""), "abc");
}

TEST_F(WriterTest, WriteLargerThanTheMaximumFails) {
  Writer w(opts("app.log", 10, 0, false));
  Error err = w.Write("12345678901");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "write length 11 exceeds maximum file size 10");
  // The length is checked before anything is opened, so a refused write creates no file.
  EXPECT_EQ(ListDir(dir_.path()), StringList{});
  EXPECT_FALSE(w.Write("1234567890")) << "a write of the maximum size is fine";
}

TEST_F(WriterTest, RotationsWithinOneMillisecondKeepEveryFile) {
  Writer w(opts("app.log", 100, 0, false));
  for (std::string_view data : {"a", "b", "c"}) {
    ASSERT_FALSE(w.Write(data));
    // The clock does not move, so openNew finds the name taken and steps on by a millisecond until
    // one is free: .089, then .090, then .091.
    ASSERT_FALSE(w.Rotate());
  }
  EXPECT_EQ(ListDir(dir_.path()),
            (StringList{"app-2021-03-04T05-06-07.089.log", "app-2021-03-04T05-06-07.090.log",
                        "app-2021-03-04T05-06-07.091.log", "app.log"}));
  EXPECT_EQ(io::ReadFile(dir_.File("app-2021-03-04T05-06-07.091.log")).value_or(""), "c");
}

TEST_F(WriterTest, RotatedFileIsCompressed) {
  Writer w(opts("app.log", 1 << 20, 3, true));
  std::string data;
  // Roughly 59 KB in all, far below the 1 MiB maximum, so the rotation below is the only one.
  for (int i = 0; i < 5000; ++i) data += "record " + std::to_string(i) + "\n";
  ASSERT_FALSE(w.Write(data));
  // Changed from the default 0644 so that the check on the .gz file can tell a mode carried over
  // from one newly chosen.
  ASSERT_EQ(::chmod(dir_.File("app.log").c_str(), 0600), 0);
  ASSERT_FALSE(w.Rotate());
  // Rotate has marked a pass as pending before it returns, so this wait can't slip through before
  // the pass has begun.
  w.WaitIdleForTest();

  EXPECT_EQ(ListDir(dir_.path()), (StringList{"app-2021-03-04T05-06-07.089.log.gz", "app.log"}));
  EXPECT_EQ(Gunzip(dir_.File("app-2021-03-04T05-06-07.089.log.gz")), data);
  EXPECT_EQ(ModeOf(dir_.File("app-2021-03-04T05-06-07.089.log.gz")), 0600u);
}

TEST_F(WriterTest, OnlyTheNewestBackupsRemain) {
  Writer w(opts("app.log", 100, 3, true));
  for (int i = 1; i <= 6; ++i) {
    ASSERT_FALSE(w.Write("run " + std::to_string(i)));
    // Advanced between the write and the rotation, so "run i" gets the stamp 7 + i seconds: run 4
    // is at 11 and run 6 at 13. Several rotations may share one cleaning pass, so only the final
    // state is checked.
    now_.Advance(1s);
    ASSERT_FALSE(w.Rotate());
  }
  w.WaitIdleForTest();

  EXPECT_EQ(ListDir(dir_.path()),
            (StringList{"app-2021-03-04T05-06-11.089.log.gz", "app-2021-03-04T05-06-12.089.log.gz",
                        "app-2021-03-04T05-06-13.089.log.gz", "app.log"}));
  EXPECT_EQ(Gunzip(dir_.File("app-2021-03-04T05-06-11.089.log.gz")), "run 4");
  EXPECT_EQ(Gunzip(dir_.File("app-2021-03-04T05-06-13.089.log.gz")), "run 6");
}

TEST_F(WriterTest, RotateAtStartTurnsExistingFileIntoBackup) {
  // The alert log's start: rotate, then write the header.
  auto start = [&](std::string_view rows) {
    Writer w(opts("alerts.csv", 100 << 20, 10, true));
    ASSERT_FALSE(w.Rotate());
    ASSERT_FALSE(w.Write("header\n"));
    ASSERT_FALSE(w.Write(rows));
    // Must come before w goes out of scope: its destructor asks the task to stop, which could
    // leave the backup uncompressed.
    w.WaitIdleForTest();
  };
  start("first run\n");
  EXPECT_EQ(ListDir(dir_.path()), StringList{"alerts.csv"})
      << "nothing to rotate at the first start";

  now_.Advance(1h);
  // The empty rows make a Write of length 0, which succeeds and adds nothing, so the file holds
  // just the header.
  start("");
  EXPECT_EQ(ListDir(dir_.path()),
            (StringList{"alerts-2021-03-04T06-06-07.089.csv.gz", "alerts.csv"}));
  EXPECT_EQ(Gunzip(dir_.File("alerts-2021-03-04T06-06-07.089.csv.gz")), "header\nfirst run\n");
  EXPECT_EQ(io::ReadFile(dir_.File("alerts.csv")).value_or(""), "header\n");

  // These starts add ten backups to the one from 06:06:07. That makes eleven for a limit of ten,
  // so the oldest goes; ten backups and the current file give the 11 names.
  for (int i = 0; i < 10; ++i) {
    now_.Advance(1h);
    start("");
  }
  StringList names = ListDir(dir_.path());
  EXPECT_EQ(names.size(), 11u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "alerts-2021-03-04T06-06-07.089.csv.gz"), 0)
      << "the first run's rows are gone after ten further starts";
}

TEST_F(WriterTest, NewDirectoriesAndFirstFileGetExactModes) {
  // Under this umask plain mkdir and open would yield 0700 and 0600, so the modes below hold only
  // if the Writer sets them explicitly. The umask belongs to the whole process and is put back
  // before an ASSERT can leave the test.
  mode_t old = ::umask(0077);
  {
    Writer w(opts("a/b/app.log", 100, 0, false));
    Error err = w.Write("x");
    ::umask(old);
    ASSERT_FALSE(err);
  }
  EXPECT_EQ(ModeOf(dir_.File("a")), 0744u);
  EXPECT_EQ(ModeOf(dir_.File("a/b")), 0744u);
  EXPECT_EQ(ModeOf(dir_.File("a/b/app.log")), 0644u);
  EXPECT_EQ(ModeOf(dir_.path()), 0700u) << "existing directories are left as they are";
}

TEST_F(WriterTest, SuccessorTakesOverModeAndOwner) {
  Writer w(opts("app.log", 100, 0, false));
  ASSERT_FALSE(w.Write("x"));
  const std::string path = dir_.File("app.log");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // Giving a file to another owner takes superuser rights, so ownership is checked only when the
  // test runs as root.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
  }

  ASSERT_FALSE(w.Rotate());

  EXPECT_EQ(ModeOf(path), 0600u);
  // The backup is the old file renamed, so it keeps the mode it had.
  EXPECT_EQ(ModeOf(dir_.File("app-2021-03-04T05-06-07.089.log")), 0600u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
}

TEST_F(WriterTest, FailuresNameTheStepAndTheReason) {
  // With ".log" the name has 244 bytes, within the usual limit of 255. The stamp and its dash add
  // 24, which makes 268, and the rename fails.
  const std::string longName(240, 'n');  // fits, but its rotated name does not
  struct TestCase {
    std::string name;
    std::function<void()> setup;
    std::string filename;
    bool rotate;  // Rotate instead of Write
    std::string want;
  } cases[] = {
      {"directory below a regular file", [&] { WriteFile(dir_.File("plain"), ""); },
       "plain/sub/app.log", false,
       "can't make directories for new logfile: mkdir " + dir_.File("plain") + ": Not a directory"},
      {"file is a directory", [&] { std::filesystem::create_directory(dir_.File("taken.log")); },
       "taken.log", false,
       "can't open new logfile: open " + dir_.File("taken.log") + ": Is a directory"},
      {"rotated name too long", [&] { WriteFile(dir_.File(longName + ".log"), "old"); },
       longName + ".log", true,
       "can't rename log file: rename " + dir_.File(longName + ".log") + " " +
           dir_.File(longName + "-2021-03-04T05-06-07.089.log") + ": File name too long"},
  };
  for (const auto& c : cases) {
    c.setup();
    Writer w(opts(c.filename, 100, 3, true));
    // The causes surface at different steps of openNew: makeDirs finds a regular file where it
    // needs a directory, open refuses the directory that was left in place, and rename refuses the
    // long name. None gets as far as scheduling a cleaning pass, so the error sink stays empty.
    Error err = c.rotate ? w.Rotate() : w.Write("x");
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

TEST_F(WriterTest, AWriteThatFailsPartWayIsCutBack) {
  struct TestCase {
    std::string name;
    int64_t room;  // bytes of the failing record that fit
  } cases[] = {
      {"nothing fits", 0},
      {"part of the record fits", 5},
      {"all but the last byte fits", 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FullDisk disk;
    Options o = opts(c.name + ".log", 1000, 0, false);
    o.write_file = disk.Fn();
    Writer w(o);
    ASSERT_FALSE(w.Write("first record\n"));
    // Set after the 13-byte first record is written. With room for 5 the file reaches 18 bytes
    // before the error, and cutBackLocked truncates it to 13 again; with room for 0 there is
    // nothing to cut.
    disk.Fill(c.room);
    Error err = w.Write("second record\n");
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsNoRoomOrReadOnly(err)) << err.Text();
    EXPECT_EQ(err.Text(), "write " + dir_.File(c.name + ".log") + ": No space left on device");
    EXPECT_EQ(io::ReadFile(dir_.File(c.name + ".log")).value_or(""), "first record\n");
    disk.Free();
    // The file was never closed, so this also shows that the same descriptor goes on at the new
    // end of the file.
    ASSERT_FALSE(w.Write("third record\n"));
    EXPECT_EQ(io::ReadFile(dir_.File(c.name + ".log")).value_or(""),
              "first record\nthird record\n");
  }
}

TEST_F(WriterTest, ACutBackWriteStillCountsTowardsRotationCorrectly) {
  FullDisk disk;
  Options o = opts("app.log", 20, 0, false);
  o.write_file = disk.Fn();
  Writer w(o);
  ASSERT_FALSE(w.Write("0123456789\n"));  // 11 bytes
  disk.Fill(4);
  // 11 + 9 = 20 is not over the maximum, so the failure comes from the disk and not from a
  // rotation. Were the 4 partial bytes still counted, the next write would see 15 + 9 = 24 and
  // rotate.
  ASSERT_TRUE(w.Write("abcdefgh\n"));  // 9 bytes: fits the size, not the disk
  disk.Free();
  // The failed write left no bytes behind, so 9 still fit without rotating.
  ASSERT_FALSE(w.Write("ABCDEFGH\n"));
  EXPECT_EQ(ListDir(dir_.path()), StringList{"app.log"});
  EXPECT_EQ(io::ReadFile(dir_.File("app.log")).value_or(""), "0123456789\nABCDEFGH\n");
}

TEST_F(WriterTest, AFailedOpenIsTriedAgainOnlyAfterTheReopenInterval) {
  int opens = 0;
  int failWith = EROFS;
  Options o = opts("app.log", 100, 0, false);
  o.reopen_interval = seconds(30);
  // Counts the attempts and fails as open(2) does, with -1 and errno set, until failWith is 0.
  o.open_file = [&](const char* path, int flags, mode_t mode) {
    ++opens;
    if (failWith != 0) {
      errno = failWith;
      return -1;
    }
    return ::open(path, flags, mode);
  };
  Writer w(o);
  const std::string want =
      "can't open new logfile: open " + dir_.File("app.log") + ": Read-only file system";
  Error first = w.Rotate();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Text(), want);
  EXPECT_TRUE(IsNoRoomOrReadOnly(first));
  const int afterFirst = opens;

  now_.Advance(seconds(29));
  // Both calls are made at 29 seconds and get the remembered error, so neither reaches the
  // open_file hook.
  for (Error err : {w.Write("a\n"), w.Rotate()}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), want);
  }
  EXPECT_EQ(opens, afterFirst) << "no open before the interval has passed";

  failWith = 0;
  // Now exactly 30 seconds have passed. The wait holds only while the elapsed time is less than
  // the interval, so this Write opens the file.
  now_.Advance(seconds(1));
  ASSERT_FALSE(w.Write("b\n"));
  EXPECT_GT(opens, afterFirst);
  EXPECT_EQ(io::ReadFile(dir_.File("app.log")).value_or(""), "b\n");
}

TEST(IsNoRoomOrReadOnlyTest, TellsTheFileSystemsAnOperatorCanMend) {
  TempDir dir;
  struct TestCase {
    int errnum;
    bool want;
  } cases[] = {{EROFS, true},   {ENOSPC, true},   {EDQUOT, true},
               {EACCES, false}, {ENOTDIR, false}, {EIO, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.errnum));
    Options o{.filename = dir.File("app.log"), .max_size_bytes = 100};
    o.open_file = [&](const char*, int, mode_t) {
      errno = c.errnum;
      return -1;
    };
    Writer w(o);
    Error err = w.Write("x");
    ASSERT_TRUE(err);
    EXPECT_EQ(IsNoRoomOrReadOnly(err), c.want) << err.Text();
    // The Writer has already wrapped the system error once; a further layer must not hide it, as
    // the causes are searched down to the one with an error number.
    EXPECT_EQ(IsNoRoomOrReadOnly(Wrap(err, "outer")), c.want);
  }
  // The text alone does not count: this error carries no error number from a system call.
  EXPECT_FALSE(IsNoRoomOrReadOnly(Error::New("No space left on device")));
  EXPECT_FALSE(IsNoRoomOrReadOnly(Error()));
}

TEST_F(WriterTest, ConcurrentWritesLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kLines = 400;
  // A maximum of 0 backups keeps them all, so every line written can be found again afterwards.
  Options o = opts("app.log", 2000, 0, true);
  std::atomic<int64_t> ticks{0};
  // Every reading moves the clock on, so rotated names are all distinct.
  o.now = [&ticks] { return utc(2021, 1, 1, 0, 0, 0, 0ms) + milliseconds(++ticks); };
  std::map<std::string, int> want;
  {
    Writer w(std::move(o));
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          // A failed ASSERT here ends just this thread's function; the lines it did not write then
          // show up as missing in the final comparison.
          ASSERT_FALSE(w.Write(fmt::format("thread {} line {}\n", t, i)));
        }
      });
    }
    // Destroying the jthreads joins them, so no write can start another pass after the wait below.
    threads.clear();
    w.WaitIdleForTest();
  }
  for (int t = 0; t < kThreads; ++t) {
    // Counts rather than a set of lines: a lost line is missing from got, and one written twice
    // has the count 2.
    for (int i = 0; i < kLines; ++i) want[fmt::format("thread {} line {}", t, i)] = 1;
  }

  std::map<std::string, int> got;
  int rotated = 0;
  for (const auto& name : ListDir(dir_.path())) {
    std::string content;
    if (name == "app.log") {
      content = io::ReadFile(dir_.File(name)).value_or("");
    } else {
      ASSERT_TRUE(name.ends_with(".log.gz")) << name;
      content = Gunzip(dir_.File(name));
      ++rotated;
    }
    EXPECT_LE(content.size(), 2000u) << name;
    // Each write is one whole line, so a file that ends without a newline holds part of a write.
    // The loop below would skip such a tail.
    EXPECT_TRUE(content.ends_with("\n")) << name << ": a write was split";
    size_t start = 0;
    for (size_t nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1) {
      ++got[content.substr(start, nl - start)];
    }
  }
  // The lines come to about 42 KB, so at 2000 bytes a file there are over twenty rotations; the
  // check makes sure that the threads really wrote across them.
  EXPECT_GT(rotated, 5);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace diskmon::rotate
