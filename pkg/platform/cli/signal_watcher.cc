/*
 * Reads blocked signals through a signalfd on a separate task, so the handlers run as ordinary
 * code and not in signal context. The destructor wakes that task through an eventfd, joins it and
 * only then closes both descriptors. Blocking and reading use the same signal set, so the two
 * cannot drift apart.
 */
#include "pkg/platform/cli/signal_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "pkg/platform/thread/thread.h"

namespace diskmon::cli {
namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

Error SysError(const char* op) { return Errorf("{}: {}", op, std::strerror(errno)); }

}  // namespace

void BlockSignals() {
  sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(SignalHandlers handlers) {
  sigset_t set = WatchedSignals();
  // Non-blocking because run reads until nothing is left; a blocking read would wait there and
  // miss the stop descriptor.
  int signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) return Fail(SysError("signalfd"));
  int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    // The error text is taken before close, which may change errno.
    Error err = SysError("eventfd");
    close(signal_fd);
    return Fail(err);
  }
  return std::unique_ptr<SignalWatcher>(new SignalWatcher(signal_fd, stop_fd, std::move(handlers)));
}

SignalWatcher::SignalWatcher(int signal_fd, int stop_fd, SignalHandlers handlers)
    : signal_fd_(signal_fd), stop_fd_(stop_fd), handlers_(std::move(handlers)) {
  // Started in the body, once the descriptors and handlers that run uses are initialized.
  task_ = thread::Start("signals", [this] { run(); });
}

SignalWatcher::~SignalWatcher() {
  uint64_t one = 1;
  // Cannot fail short of a broken descriptor: the counter is far from full.
  [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
  task_.join();
  close(signal_fd_);
  close(stop_fd_);
}

void SignalWatcher::run() {
  bool signalled = false;
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // cannot happen with valid descriptors
    }
    // Stop is checked first, so signals that become ready together with it stay pending for a
    // later watcher.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        if (handlers_.on_reload) handlers_.on_reload();
      } else if (!signalled) {
        signalled = true;
        handlers_.on_stop();
      } else if (handlers_.on_repeat) {
        handlers_.on_repeat();
      }
    }
  }
}

}  // namespace diskmon::cli
