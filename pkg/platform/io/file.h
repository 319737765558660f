// Reading whole files.
//
//   Result<std::string> text = io::ReadFile("/proc/mounts");
//   if (!text) return Errorf("failed to read /proc/mounts: {}", text.error());
//
// Errors read "open <path>: <reason>" or "read <path>: <reason>", the
// reason in the system's words ("No such file or directory"). They are
// PathErrors, so a caller that words them otherwise finds the operation,
// the path and the errno value:
//
//   if (const io::PathError* e = err.As<io::PathError>()) Use(e->errnum);
#pragma once

#include <string>

#include "pkg/platform/error/error.h"

namespace diskmon::io {

// A failed operation on a file.
class PathError final : public ErrorRep {
 public:
  PathError(std::string op, std::string path, int errnum)
      : op(std::move(op)), path(std::move(path)), errnum(errnum) {}
  // "<op> <path>: <the system's text for errnum>".
  std::string Text() const override;

  const std::string op;  // "open", "read"
  const std::string path;
  const int errnum;
};

// The whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);

}  // namespace diskmon::io
