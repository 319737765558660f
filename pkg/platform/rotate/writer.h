// A file writer that rotates its file by size and keeps a bounded number of
// compressed rotated files.
//
//   rotate::Writer log({.filename = "/var/log/app/app.log",
//                       .max_size_bytes = 500 << 20,
//                       .max_backups = 3,
//                       .compress = true});
//   if (Error err = log.Write("line\n")) ...
//
// The file is opened at the first Write (or Rotate), not at construction.
// An existing file is appended to, so a restarted process continues its file.
// When a write would take the file past max_size_bytes, the file is rotated
// first: it is renamed to BackupName(filename, now) (see backup_name.h), and
// a new, empty file takes its place. A single write larger than
// max_size_bytes fails.
//
// Files and directories:
//   - missing directories are created with mode 0744, a first file with mode
//     0644, both exactly (the umask does not apply);
//   - the file started by a rotation takes over the permission bits and, where
//     allowed, the owner of the file it replaces.
//
// After every rotation a background task gzips the rotated files and deletes
// the oldest beyond max_backups (CleanUpBackups in backups.h). Its failures go
// to on_background_error when set; they never affect writes.
//
// A write that fails part-way (a full file system) is cut back: the file is
// truncated to where that write began, so it ends with the last whole write
// and a later write continues from there.
//
// After an open of the file fails, the writer does not try again before
// reopen_interval has passed (by now): Writes and Rotates meanwhile fail at
// once with that open's error, so that a file system which is read-only or
// full is not asked again for every record.
//
// Errors of opening and rotating read
//   "can't make directories for new logfile: <reason>"
//   "can't open new logfile: <reason>"
//   "can't rename log file: <reason>"
// where the reason names the operation, the path and the system's error text.
//
// Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/platform/error/error.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::rotate {

struct Options {
  // Path of the current file.
  std::string filename;
  // Largest size the current file may reach; must be positive.
  int64_t max_size_bytes = 0;
  // Rotated files kept; 0 keeps all.
  int max_backups = 0;
  // Whether rotated files are gzipped.
  bool compress = false;
  // Clock for the names of rotated files; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now{};
  // Receives failures of the background task, on that task. It must not call
  // the Writer (Close waits for the task while holding the Writer's lock).
  std::function<void(const Error&)> on_background_error{};
  // How long after a failed open the writer waits before it opens again.
  std::chrono::nanoseconds reopen_interval = std::chrono::seconds(30);
  // The system calls open(2) and write(2) of the current file; tests replace
  // them to make the file system fail. Empty: the real ones.
  std::function<int(const char* path, int flags, mode_t mode)> open_file{};
  std::function<ssize_t(int fd, const void* buf, size_t count)> write_file{};
};

// Whether err (or an error it wraps) comes from a file system that is
// read-only (EROFS), full (ENOSPC) or over quota (EDQUOT): a state that an
// operator can mend while the program runs.
bool IsNoRoomOrReadOnly(const Error& err);

class Writer final : public io::Writer {
 public:
  explicit Writer(Options opts);
  // Closes the file and waits for the background task (see Close).
  ~Writer() override;

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends data to the current file, opening or rotating it first as needed.
  Error Write(std::string_view data) override;

  // Starts a new current file now. An open file, or else a file existing on
  // disk, becomes a rotated file; without either a new file is just created.
  Error Rotate();

  // Closes the current file and stops the background task, abandoning a
  // compression in progress (the file stays uncompressed until the next
  // pass). A later Write opens the file again.
  Error Close();

  // Blocks until the background task has no pending or running pass (or is
  // stopped).
  void WaitIdleForTest();

 private:
  // Opens the existing file for appending when a write of writeLen bytes
  // fits, else starts a new file.
  Error openExistingOrNew(int64_t writeLen) REQUIRES(mu_);
  // Moves an existing file aside and creates a new one.
  Error openNew() REQUIRES(mu_);
  Error rotateLocked() REQUIRES(mu_);
  // Truncates the file to where a write that got written bytes in began.
  void cutBackLocked(int64_t written) REQUIRES(mu_);
  int openFile(const char* path, int flags, mode_t mode) const;
  // The error of the last failed open while opening again must wait.
  Error reopenWaitLocked() REQUIRES(mu_);
  // Remembers a failed open.
  Error openFailedLocked(Error err) REQUIRES(mu_);
  std::chrono::system_clock::time_point nowTime() const;
  void scheduleCleanUp();
  void cleanUpLoop(std::stop_token stop);

  // Constant after construction.
  const Options opts_;

  sync::Mutex cleanMu_;
  std::condition_variable_any cleanCv_;
  bool cleanPending_ GUARDED_BY(cleanMu_) = false;  // a pass was asked for and has not started
  bool cleanRunning_ GUARDED_BY(cleanMu_) = false;  // a pass is under way
  bool cleanerAlive_ GUARDED_BY(cleanMu_) = false;  // the task runs and will take pending passes

  sync::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  Error openErr_ GUARDED_BY(mu_);  // the last open failed with this
  std::chrono::system_clock::time_point openErrAt_ GUARDED_BY(mu_);  // when
  // Declared last, so that the task is gone before the state it uses.
  std::jthread cleaner_;
};

}  // namespace diskmon::rotate
