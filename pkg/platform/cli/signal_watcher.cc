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

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

Error SysError(const char* op) { return Errorf("{}: {}", op, std::strerror(errno)); }

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::function<void()> on_signal,
                                                            std::function<void()> on_repeat) {
  sigset_t set = StopSignals();
  int signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) return Fail(SysError("signalfd"));
  int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    Error err = SysError("eventfd");
    close(signal_fd);
    return Fail(err);
  }
  return std::unique_ptr<SignalWatcher>(
      new SignalWatcher(signal_fd, stop_fd, std::move(on_signal), std::move(on_repeat)));
}

SignalWatcher::SignalWatcher(int signal_fd, int stop_fd, std::function<void()> on_signal,
                             std::function<void()> on_repeat)
    : signal_fd_(signal_fd),
      stop_fd_(stop_fd),
      on_signal_(std::move(on_signal)),
      on_repeat_(std::move(on_repeat)) {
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
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (!signalled) {
        signalled = true;
        on_signal_();
      } else if (on_repeat_) {
        on_repeat_();
      }
    }
  }
}

}  // namespace diskmon::cli
