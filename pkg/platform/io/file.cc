/*
 * Reads a file to its end with the plain system calls and wraps a failed open or read in a
 * PathError.
 */
#include "pkg/platform/io/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace diskmon::io {
namespace {

Error NewPathError(std::string op, const std::string& path, int errnum) {
  return Error(std::make_shared<const PathError>(std::move(op), path, errnum));
}

}  // namespace

std::string PathError::Text() const {
  char buf[256];
  // The GNU strerror_r may return a pointer to text outside buf, so its return value is used.
  return op + " " + path + ": " + strerror_r(errnum, buf, sizeof buf);
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(NewPathError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close can overwrite errno, so the read's value is saved first.
      const int errnum = errno;
      ::close(fd);
      return Fail(NewPathError("read", path, errnum));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace diskmon::io
