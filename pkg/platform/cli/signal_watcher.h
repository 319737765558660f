// The task that turns SIGINT and SIGTERM into the cancellation of a run,
// and SIGHUP into requests to reload.
//
// The three signals are taken out of normal delivery for good: BlockSignals
// blocks them in the calling thread, and every thread started afterwards
// inherits that mask. It must run on the main thread before any other thread
// exists (App::Run calls it; a program that starts threads earlier calls it
// first thing in main), otherwise a thread with the signals unblocked would
// receive them and the default action would end the process. So SIGHUP, whose
// default action ends a process, never does: not while the program starts,
// not between two watchers, not when no one asked for reloads.
//
// While a SignalWatcher lives, its task accepts the blocked signals: the
// first SIGINT or SIGTERM calls on_stop, each later one on_repeat (when
// given), and each SIGHUP on_reload (when given; without it SIGHUP is taken
// and dropped). Outside a watcher's lifetime the signals stay pending, so they
// neither end the process nor get lost: a signal sent before a watcher starts
// is seen by it (once, however often it was sent while pending, as the kernel
// keeps one pending signal of each kind).
//
// The callbacks run on the watcher's task, one at a time; the next signal is
// taken once they return, so they hand work on rather than doing it.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "pkg/platform/error/error.h"

namespace diskmon::cli {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Idempotent.
void BlockSignals();

// What a SignalWatcher calls, on its task.
struct SignalHandlers {
  // The first SIGINT or SIGTERM. Required.
  std::function<void()> on_stop{};
  // Each later SIGINT or SIGTERM; optional.
  std::function<void()> on_repeat{};
  // Each SIGHUP; optional.
  std::function<void()> on_reload{};
};

class SignalWatcher {
 public:
  // Starts the watcher task. Requires BlockSignals() (see above).
  // Fails when the signal or wake-up descriptors cannot be created.
  static Result<std::unique_ptr<SignalWatcher>> Start(SignalHandlers handlers);

  // Stops the task and waits for it; neither callback is called afterwards.
  ~SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher(int signal_fd, int stop_fd, SignalHandlers handlers);
  void run();

  // Constant after construction; owned, closed by the destructor.
  const int signal_fd_;
  const int stop_fd_;
  // Used by the task only.
  SignalHandlers handlers_;
  std::jthread task_;
};

}  // namespace diskmon::cli
