#include "pkg/platform/fsutil/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace diskmon::fsutil {
namespace {

Error sysError(std::string_view op, const std::string& path) {
  return Errorf("{} {}: {}", op, path, std::strerror(errno));
}

// The folder part of path: "." for a bare name, "/" for a file in the root.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes fd; EINTR leaves it closed on Linux, so it is not retried.
Error closeChecked(int fd, const std::string& path) {
  if (::close(fd) != 0 && errno != EINTR) return sysError("close", path);
  return {};
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes data into the temporary file tmp and flushes it to disk.
Error writeTemp(const std::string& tmp, std::string_view data, mode_t mode) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return sysError("open", tmp);
  // A file left by a crash keeps its old mode, and a new one gets mode less
  // the umask: either way the file is given mode here.
  Error err;
  if (::fchmod(fd, mode) != 0) err = sysError("chmod", tmp);
  if (!err) err = writeAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = sysError("fsync", tmp);
  Error closed = closeChecked(fd, tmp);
  return err ? err : closed;
}

Error syncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open folder", dir);
  Error err;
  if (::fsync(fd) != 0) err = sysError("fsync folder", dir);
  Error closed = closeChecked(fd, dir);
  return err ? err : closed;
}

// The whole content of the file at path; missing is set (and no error
// given) when there is no such file.
Result<std::string> readAll(const std::string& path, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return Fail(sysError("open", path));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = sysError("read", path);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Error MakeDirs(const std::string& dir) {
  // Each prefix ending before a slash, then dir itself; "//" and a trailing
  // slash give prefixes that exist already.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0) {
      const int mkdirErrno = errno;
      struct stat st {};
      if (mkdirErrno != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = mkdirErrno == EEXIST ? ENOTDIR : mkdirErrno;
        return sysError("mkdir", part);
      }
    }
    if (end == std::string::npos) return {};
  }
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = folderOf(path);
  if (Error err = MakeDirs(dir)) return err;
  const std::string tmp = path + std::string(kTempSuffix);
  if (Error err = writeTemp(tmp, data, mode)) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Errorf("rename {} {}: {}", tmp, path, std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  return syncFolder(dir);
}

LoadResult LoadFile(const std::string& path, const std::function<Error(std::string_view)>& decode) {
  bool missing = false;
  Result<std::string> text = readAll(path, missing);
  if (text && missing) return {};
  Error reason = text ? decode(*text) : text.error();
  if (!reason) return {.outcome = LoadOutcome::kLoaded};

  const std::string aside = path + std::string(kCorruptSuffix);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    Error moveErr = Errorf("rename {} {}: {}", path, aside, std::strerror(errno));
    return {.outcome = LoadOutcome::kMovedAside,
            .error = WrapWithText(
                reason, fmt::format("{}; moving it aside: {}", reason.Text(), moveErr.Text())),
            .movedTo = ""};
  }
  // The move is kept even if this flush fails: the file is aside either way
  // for this process, and a power loss can at worst bring it back.
  (void)syncFolder(folderOf(path));
  return {.outcome = LoadOutcome::kMovedAside, .error = reason, .movedTo = aside};
}

}  // namespace diskmon::fsutil
