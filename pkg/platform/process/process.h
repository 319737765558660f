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
// no zombie is left behind. A caller that is asked to stop still waits for a
// running program, but never beyond the limit; with a Watch it can say so
// while it waits, and give up on the program at once when told to:
//
//   process::Run(tool, args, limit, {.stop = ctx, .onStop = [&](int pid, Duration left) {
//                                      log.Info("waiting");
//                                    }, .abort = forceCtx});
//
// Errors:
//   "exit status N"                            non-zero exit status N
//   "signal: killed"                           ended by a signal (its description,
//                                              lower case: "signal: terminated", ...)
//   "<path> timed out after 5m0s: signal: killed"   the limit was reached
//   "start <path>: No such file or directory"  it could not be started
//   "<path> aborted: signal: killed"           killed because Watch::abort ended
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/platform/clock/clock.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"

namespace diskmon::process {

// What a caller watches while a program runs.
struct Watch {
  // When stop ends (or has ended) while the program runs, onStop is called
  // once on the waiting thread with the program's PID and the time left
  // before its limit; the wait goes on.
  Context stop = Context::Background();
  std::function<void(int pid, Duration left)> onStop = nullptr;
  // When abort ends while the program runs, the program is killed with
  // SIGKILL at once and reaped.
  Context abort = Context::Background();
};

Error Run(const std::string& path, const std::vector<std::string>& args, Duration limit,
          const Watch& watch = {});

// The cause of Run's error when the program reached its time limit (and
// only then): Is(err, ErrTimedOut) tells a timeout from every other failure
// without reading the text.
extern const Error ErrTimedOut;

}  // namespace diskmon::process
