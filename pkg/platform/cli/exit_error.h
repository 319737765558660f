// Errors that carry the process exit status.
//
// A command's Before or Action returns ExitError(err, code) to end the run
// with that status; the application prints the error's text to standard
// error and returns the code from App::Run. The text of an exit error is the
// text of the error it carries, and that error is its cause, so Is() still
// finds sentinels below it.
//
//   if (Error err = server.Run(ctx)) return cli::ExitError(err, 1);
#pragma once

#include "pkg/platform/error/error.h"

namespace diskmon::cli {

class ExitErrorRep : public ErrorRep {
 public:
  ExitErrorRep(Error err, int code) : err_(std::move(err)), code_(code) {}
  std::string Text() const override { return err_.Text(); }
  const Error* Cause() const override { return err_ ? &err_ : nullptr; }
  int Code() const { return code_; }

 private:
  const Error err_;
  const int code_;
};

// An error with err's text that ends the run with the given exit code. An
// empty err gives an exit error with an empty text (nothing is printed).
Error ExitError(Error err, int code);

// The exit status for a command's result: 0 for no error, the code of the
// outermost exit error in err's chain (err itself or an error it wraps), and
// 1 for any other error.
int ExitCode(const Error& err);

}  // namespace diskmon::cli
