// A byte sink that reports failures as Error values: the common interface of
// the process log output, the size-rotating file writer and test buffers.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "pkg/platform/error/error.h"

namespace diskmon::io {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails. Implementations say whether they are safe
  // for concurrent use.
  virtual Error Write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own (standard output or error).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  int Fd() const { return fd_; }

 private:
  const int fd_;
};

// Collects everything written; safe for concurrent use. For tests.
class StringWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    buf_.append(data);
    return {};
  }
  std::string Contents() const {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace diskmon::io
