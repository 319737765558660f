// The task that turns SIGINT and SIGTERM into the cancellation of a run.
//
// The two signals are taken out of normal delivery for good: BlockStopSignals
// blocks them in the calling thread, and every thread started afterwards
// inherits that mask. It must run on the main thread before any other thread
// exists (App::Run calls it; a program that starts threads earlier calls it
// first thing in main), otherwise a thread with the signals unblocked would
// receive them and the default action would end the process.
//
// While a SignalWatcher lives, its task accepts the blocked signals; the
// first one calls on_signal, each later one calls on_repeat (when given). Outside a
// watcher's lifetime the signals stay pending, so they neither end the
// process nor get lost: a signal sent before a watcher starts is seen by it.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "pkg/platform/error/error.h"

namespace diskmon::cli {

// Blocks SIGINT and SIGTERM in the calling thread. Idempotent.
void BlockStopSignals();

class SignalWatcher {
 public:
  // Starts the watcher task. Requires BlockStopSignals() (see above).
  // Fails when the signal or wake-up descriptors cannot be created.
  static Result<std::unique_ptr<SignalWatcher>> Start(std::function<void()> on_signal,
                                                      std::function<void()> on_repeat = nullptr);

  // Stops the task and waits for it; neither callback is called afterwards.
  ~SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher(int signal_fd, int stop_fd, std::function<void()> on_signal,
                std::function<void()> on_repeat);
  void run();

  // Constant after construction; owned, closed by the destructor.
  const int signal_fd_;
  const int stop_fd_;
  // Used by the task only.
  std::function<void()> on_signal_;
  std::function<void()> on_repeat_;
  std::jthread task_;
};

}  // namespace diskmon::cli
