#include "pkg/platform/rotate/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkg/platform/rotate/backup_name.h"
#include "pkg/platform/rotate/backups.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::rotate {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0744;
constexpr mode_t kFileMode = 0644;

// A failed system call: its text names the operation, the path and the
// reason; the error number stays for IsNoRoomOrReadOnly.
class SysErrorRep final : public ErrorRep {
 public:
  SysErrorRep(std::string text, int errnum) : text_(std::move(text)), errnum_(errnum) {}
  std::string Text() const override { return text_; }
  int Errnum() const { return errnum_; }

 private:
  const std::string text_;
  const int errnum_;
};

Error sysError(std::string_view op, const std::string& path, int errnum) {
  return Error(std::make_shared<SysErrorRep>(
      fmt::format("{} {}: {}", op, path, std::strerror(errnum)), errnum));
}

// Creates dir and its missing parents, each with exactly kDirMode.
Error makeDirs(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  fs::path prefix;
  for (const fs::path& part : dir) {
    if (part.empty()) continue;
    prefix /= part;
    if (::mkdir(prefix.c_str(), kDirMode) == 0) {
      // mkdir applies the umask; the mode must hold as given.
      if (::chmod(prefix.c_str(), kDirMode) != 0) return sysError("chmod", prefix, errno);
      continue;
    }
    int errnum = errno;
    if (errnum != EEXIST) return sysError("mkdir", prefix, errnum);
    if (::stat(prefix.c_str(), &st) != 0) return sysError("stat", prefix, errno);
    if (!S_ISDIR(st.st_mode)) return sysError("mkdir", prefix, ENOTDIR);
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool IsNoRoomOrReadOnly(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const auto* rep = e.As<SysErrorRep>()) {
      const int n = rep->Errnum();
      return n == EROFS || n == ENOSPC || n == EDQUOT;
    }
  }
  return false;
}

Writer::Writer(Options opts) : opts_(std::move(opts)) { assert(opts_.max_size_bytes > 0); }

// A destructor has no one to report to; callers that care call Close first.
Writer::~Writer() { static_cast<void>(Close()); }

Error Writer::Write(std::string_view data) {
  const auto len = static_cast<int64_t>(data.size());
  if (len > opts_.max_size_bytes) {
    return Errorf("write length {} exceeds maximum file size {}", len, opts_.max_size_bytes);
  }
  sync::MutexLock lock(mu_);
  Error err;
  if (fd_ < 0) {
    err = reopenWaitLocked();
    if (!err) err = openFailedLocked(openExistingOrNew(len));
  } else if (size_ + len > opts_.max_size_bytes) {
    err = rotateLocked();
  }
  if (err) return err;

  int64_t written = 0;
  while (!data.empty()) {
    ssize_t n = opts_.write_file ? opts_.write_file(fd_, data.data(), data.size())
                                 : ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error werr = sysError("write", opts_.filename, errno);
      if (written > 0) cutBackLocked(written);
      return werr;
    }
    written += n;
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Writer::cutBackLocked(int64_t written) {
  // The file's size tells where this write began (the file is appended to);
  // size_ may lag behind another writer of the same file.
  struct stat st;
  int64_t start = size_ - written;
  if (::fstat(fd_, &st) == 0) start = st.st_size - written;
  if (start < 0) start = 0;
  // A file that cannot be cut back keeps the part; there is nothing better
  // to do with it, and the caller learns of the failed write.
  if (::ftruncate(fd_, static_cast<off_t>(start)) == 0) size_ = start;
}

Error Writer::Rotate() {
  sync::MutexLock lock(mu_);
  if (fd_ < 0) {
    if (Error err = reopenWaitLocked()) return err;
  }
  return rotateLocked();
}

std::chrono::system_clock::time_point Writer::nowTime() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

Error Writer::reopenWaitLocked() {
  if (!openErr_) return {};
  const auto now = nowTime();
  // A clock set back counts as time passed.
  if (now >= openErrAt_ && now - openErrAt_ < opts_.reopen_interval) return openErr_;
  return {};
}

Error Writer::openFailedLocked(Error err) {
  if (err) {
    openErr_ = err;
    openErrAt_ = nowTime();
  } else {
    openErr_ = Error();
  }
  return err;
}

Error Writer::Close() {
  sync::MutexLock lock(mu_);
  Error err;
  if (fd_ >= 0) {
    if (::close(fd_) != 0) err = sysError("close", opts_.filename, errno);
    fd_ = -1;
  }
  // Joined under mu_, so that no second task can start before this one is
  // gone.
  if (cleaner_.joinable()) {
    cleaner_.request_stop();
    cleaner_.join();
  }
  return err;
}

void Writer::WaitIdleForTest() {
  sync::MutexLock lock(cleanMu_);
  cleanCv_.wait(cleanMu_, [this]() REQUIRES(cleanMu_) {
    return !cleanRunning_ && (!cleanPending_ || !cleanerAlive_);
  });
}

int Writer::openFile(const char* path, int flags, mode_t mode) const {
  return opts_.open_file ? opts_.open_file(path, flags, mode) : ::open(path, flags, mode);
}

Error Writer::openExistingOrNew(int64_t writeLen) {
  struct stat st;
  // A missing file (or a path that can't be examined) gets a fresh start;
  // openNew reports what is wrong with the path.
  if (::stat(opts_.filename.c_str(), &st) != 0) return openNew();
  if (st.st_size + writeLen > opts_.max_size_bytes) return openNew();
  int fd = openFile(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0);
  // A file that can't be appended to is moved aside like a full one.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Error Writer::openNew() {
  fs::path dir = fs::path(opts_.filename).parent_path();
  if (dir.empty()) dir = ".";
  if (Error err = makeDirs(dir)) return Wrap(err, "can't make directories for new logfile");

  mode_t mode = kFileMode;
  struct stat old;
  // Anything but a regular file is left alone; open reports it.
  const bool replacing = ::stat(opts_.filename.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (replacing) {
    mode = old.st_mode & 0777;
    // Two rotations within one millisecond must not overwrite each other.
    TimePoint t = opts_.now ? opts_.now() : std::chrono::system_clock::now();
    std::string backup = BackupName(opts_.filename, t);
    while (exists(backup) || exists(backup + std::string(kCompressSuffix))) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(opts_.filename, t);
    }
    if (::rename(opts_.filename.c_str(), backup.c_str()) != 0) {
      return Wrap(sysError("rename", opts_.filename + " " + backup, errno),
                  "can't rename log file");
    }
    // The rotated file is compressed and pruned even when no new file can
    // be made now.
    scheduleCleanUp();
  }

  int fd =
      openFile(opts_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Wrap(sysError("open", opts_.filename, errno), "can't open new logfile");
  // open applies the umask; the mode must hold as given.
  if (::fchmod(fd, mode) != 0) {
    int errnum = errno;
    ::close(fd);
    return Wrap(sysError("chmod", opts_.filename, errnum), "can't open new logfile");
  }
  if (replacing) {
    // Only the superuser may give a file away; elsewhere the file stays ours.
    [[maybe_unused]] int chowned = ::fchown(fd, old.st_uid, old.st_gid);
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

Error Writer::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return openFailedLocked(openNew());
}

void Writer::scheduleCleanUp() {
  if (!opts_.compress && opts_.max_backups <= 0) return;
  {
    sync::MutexLock lock(cleanMu_);
    cleanPending_ = true;
    if (!cleaner_.joinable()) {
      cleanerAlive_ = true;
      cleaner_ = thread::Start("log-rotate", [this](std::stop_token stop) { cleanUpLoop(stop); });
    }
  }
  cleanCv_.notify_all();
}

void Writer::cleanUpLoop(std::stop_token stop) {
  sync::MutexLock lock(cleanMu_);
  while (cleanCv_.wait(cleanMu_, stop, [this]() REQUIRES(cleanMu_) { return cleanPending_; }) &&
         !stop.stop_requested()) {
    cleanPending_ = false;
    cleanRunning_ = true;
    lock.Unlock();
    Error err = CleanUpBackups(opts_.filename, opts_.max_backups, opts_.compress, stop);
    if (err && opts_.on_background_error) opts_.on_background_error(err);
    lock.Lock();
    cleanRunning_ = false;
    cleanCv_.notify_all();
  }
  // A pass still pending is left to the next task.
  cleanerAlive_ = false;
  cleanCv_.notify_all();
}

}  // namespace diskmon::rotate
