/*
 * Pairs an error with an exit status and reads that status back by walking the cause chain from
 * the outside in.
 */
#include "pkg/platform/cli/exit_error.h"

#include <memory>

namespace diskmon::cli {

Error ExitError(Error err, int code) {
  return Error(std::make_shared<ExitErrorRep>(std::move(err), code));
}

int ExitCode(const Error& err) {
  if (!err) return 0;
  for (Error e = err; e; e = e.Cause()) {
    if (const auto* exit = e.As<ExitErrorRep>()) return exit->Code();
  }
  return 1;
}

}  // namespace diskmon::cli
