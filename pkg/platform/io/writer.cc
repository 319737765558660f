/*
 * Writes data to a descriptor in full, continuing after short writes and interrupted calls; an
 * error can follow a partly written message.
 */
#include "pkg/platform/io/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace diskmon::io {

Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write fd {}: {}", fd_, std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace diskmon::io
