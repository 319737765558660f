// Runs an outside program and reports how it ended.
//
//   Error err = process::Run("/usr/bin/tool", {"-c", "alpha"}, std::chrono::minutes(5));
//   if (err) log.WithError(err).Error("tool failed");
//
// The program is started directly with posix_spawn: never through a shell,
// argv[0] is the path, the other arguments are passed as they are. The child
// inherits the environment and the working directory; its standard input,
// output and error are /dev/null, every other descriptor is closed in it, it
// starts with an empty signal mask and every signal at its default
// disposition (whatever the calling thread blocks or the process ignores).
//
// Run waits until the program ends. A program still running when the time
// limit has passed (counted on the steady clock from its start) is killed
// with SIGKILL and reaped; Run never returns while the child is unreaped, so
// no zombie is left behind. Nothing else stops the wait: a caller that is
// asked to stop still waits for a running program, but never beyond the
// limit.
//
// Errors:
//   "exit status N"                            non-zero exit status N
//   "signal: killed"                           ended by a signal (its description,
//                                              lower case: "signal: terminated", ...)
//   "<path> timed out after 5m0s: signal: killed"   the limit was reached
//   "start <path>: No such file or directory"  it could not be started
#pragma once

#include <string>
#include <vector>

#include "pkg/platform/clock/clock.h"
#include "pkg/platform/error/error.h"

namespace diskmon::process {

Error Run(const std::string& path, const std::vector<std::string>& args, Duration limit);

}  // namespace diskmon::process
