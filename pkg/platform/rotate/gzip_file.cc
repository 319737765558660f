/*
 * Replaces a file by its gzip form through a temporary file next to the target. GzipFile opens
 * both ends, compress pumps the data across in chunks, and only after a successful close is the
 * result renamed and the source removed. Failures and stop requests before the rename leave the
 * source alone, and once the temporary file is open they delete it.
 */
#include "pkg/platform/rotate/gzip_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace diskmon::rotate {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Takes the error number as an argument so that callers can save errno before a clean-up call
// overwrites it.
Error sysError(std::string_view op, const std::string& path, int errnum) {
  return Errorf("{} {}: {}", op, path, std::strerror(errnum));
}

// Closes a file descriptor when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  // Gives up ownership.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Copies everything from in to gz. Sets *stopped and returns early when stop
// is requested.
Error compress(int in, const std::string& src, gzFile gz, const std::string& tmp,
               std::stop_token stop, bool* stopped) {
  std::vector<char> buf(kChunk);
  while (true) {
    // Checked before each read, so a request waits for one chunk at most.
    if (stop.stop_requested()) {
      *stopped = true;
      return {};
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", src, errno);
    }
    if (n == 0) return {};
    // n is at most 65536, so both casts keep its value.
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int errnum = 0;
      const char* msg = gzerror(gz, &errnum);
      // Z_ERRNO means that the cause is in errno; otherwise zlib's own message is used.
      return errnum == Z_ERRNO ? sysError("write", tmp, errno) : Errorf("gzip {}: {}", tmp, msg);
    }
  }
}

}  // namespace

Error GzipFile(const std::string& src, const std::string& dst, std::stop_token stop) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open", src, errno);
  FdCloser inCloser(in);
  struct stat st;
  if (::fstat(in, &st) != 0) return sysError("stat", src, errno);

  const std::string tmp = dst + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return sysError("open", tmp, errno);
  FdCloser outCloser(out);
  // The mode given to open is cut by the umask and ignored for a file that already exists, so the
  // source's bits are set explicitly.
  if (::fchmod(out, st.st_mode & 0777) != 0) {
    int errnum = errno;
    ::unlink(tmp.c_str());
    return sysError("chmod", tmp, errnum);
  }
  // Only the superuser may give a file away; elsewhere the file stays ours.
  [[maybe_unused]] int chowned = ::fchown(out, st.st_uid, st.st_gid);

  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::unlink(tmp.c_str());
    return Errorf("gzip {}: can't start compression", tmp);
  }
  // Until this point the closer owns the descriptor and covers the early returns; keeping it
  // longer would close the descriptor twice.
  outCloser.Release();  // gzclose closes it
  bool stopped = false;
  Error err = compress(in, src, gz, tmp, stop, &stopped);
  // gzclose writes out the data still buffered and can fail, for instance on a full disk, so its
  // result counts before the rename.
  int closed = gzclose(gz);
  if (!err && closed != Z_OK) {
    err = closed == Z_ERRNO ? sysError("close", tmp, errno)
                            : Errorf("gzip {}: close failed ({})", tmp, closed);
  }
  // After a stop err is empty, so the caller sees success.
  if (err || stopped) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int errnum = errno;
    ::unlink(tmp.c_str());
    return Errorf("rename {} {}: {}", tmp, dst, std::strerror(errnum));
  }
  // Removed last, so the data exists under at least one name throughout. If this fails, both files
  // remain and CleanUpBackups can later drop the plain one.
  if (::unlink(src.c_str()) != 0) return sysError("remove", src, errno);
  return {};
}

}  // namespace diskmon::rotate
