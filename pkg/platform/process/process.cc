#include "pkg/platform/process/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

extern char** environ;

namespace diskmon::process {
namespace {

using SteadyClock = std::chrono::steady_clock;

// sigfillset leaves out the two signals the C library keeps for its threads
// (32 and 33), and posix_spawn sets those to "ignored" in the child unless
// they are in the set given to posix_spawnattr_setsigdefault. A tool that is
// not built on this C library may use them, so they get their default
// disposition too. sigaddset refuses them; the set is a bit mask with signal
// n at bit n-1.
void addReservedSignals(sigset_t* set) {
  constexpr int kBits = 8 * sizeof(set->__val[0]);
  for (int sig = 32; sig <= 33; ++sig) set->__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
}

// Spawn attributes and file actions, destroyed on every way out.
struct spawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attrOK = false;
  bool actionsOK = false;

  ~spawnSetup() {
    if (attrOK) posix_spawnattr_destroy(&attr);
    if (actionsOK) posix_spawn_file_actions_destroy(&actions);
  }

  // 0 or the errno of the step that failed.
  int init() {
    if (int rc = posix_spawnattr_init(&attr)) return rc;
    attrOK = true;
    if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
    actionsOK = true;

    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    addReservedSignals(&all);
    if (int rc = posix_spawnattr_setsigmask(&attr, &none)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr, &all)) return rc;
    if (int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
      return rc;

    for (int fd : {0, 1, 2}) {
      int flags = fd == 0 ? O_RDONLY : O_WRONLY;
      if (int rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", flags, 0)) return rc;
    }
    // Whatever the service opened without close-on-exec stays out of the
    // child too.
    return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
};

std::string errnoText(int err) {
  return ::strerrordesc_np(err) ? ::strerrordesc_np(err) : "unknown error";
}

Error statusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* d = ::sigdescr_np(WTERMSIG(status));
    std::string name = d ? d : fmt::format("signal {}", WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Errorf("signal: {}", name);
  }
  return Errorf("unexpected wait status {}", status);
}

// Waits for pid to end and reaps it; its wait status, or -1 with errno set
// when waitpid fails.
int reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

// How a wait for a program ended.
enum class waitEnd { kExited, kLimit, kAborted };

// A descriptor that becomes readable when either context of the watch ends.
class wakeFd {
 public:
  explicit wakeFd(const Watch& w) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) return;
    auto wake = [fd = fd_] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    };
    if (w.onStop) stopOff_ = w.stop.AfterFunc(wake);
    abortOff_ = w.abort.AfterFunc(wake);
  }
  ~wakeFd() {
    // Unregistered before the close, so no callback writes to a closed (or
    // reused) descriptor.
    if (stopOff_) stopOff_();
    if (abortOff_) abortOff_();
    if (fd_ >= 0) ::close(fd_);
  }
  wakeFd(const wakeFd&) = delete;
  wakeFd& operator=(const wakeFd&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
  std::function<bool()> stopOff_;
  std::function<bool()> abortOff_;
};

// Whether pid has ended, without reaping it.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits until pid ends, deadline passes or the watch's abort ends; tells the
// watch once when its stop ends meanwhile. Does not reap pid. Uses a process
// descriptor where the kernel offers one, else polls.
waitEnd waitFor(pid_t pid, SteadyClock::time_point deadline, const Watch& w) {
  bool told = false;
  // True when the wait must end now for the watch's sake.
  auto watched = [&] {
    if (w.onStop && !told && w.stop.Err()) {
      told = true;
      w.onStop(static_cast<int>(pid),
               std::chrono::duration_cast<Duration>(
                   std::max(deadline - SteadyClock::now(), SteadyClock::duration::zero())));
    }
    return static_cast<bool>(w.abort.Err());
  };
  wakeFd wake(w);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0 && wake.fd() >= 0) {
    waitEnd end = waitEnd::kLimit;
    for (;;) {
      if (watched()) {
        end = waitEnd::kAborted;
        break;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) break;
      pollfd p[2] = {{.fd = pidfd, .events = POLLIN, .revents = 0},
                     {.fd = wake.fd(), .events = POLLIN, .revents = 0}};
      int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1'000'000)));
      if (n > 0 && p[0].revents != 0) {
        ::close(pidfd);
        return waitEnd::kExited;
      }
      if (n < 0 && errno != EINTR) break;
    }
    ::close(pidfd);
    // A last look without blocking, so a child that ended right at the limit
    // is not killed.
    return ended(pid) ? waitEnd::kExited : end;
  }
  if (pidfd >= 0) ::close(pidfd);
  for (;;) {
    if (ended(pid)) return waitEnd::kExited;
    if (watched()) return waitEnd::kAborted;
    if (SteadyClock::now() >= deadline) return waitEnd::kLimit;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Error Run(const std::string& path, const std::vector<std::string>& args, Duration limit,
          const Watch& watch) {
  spawnSetup setup;
  if (int rc = setup.init()) return Errorf("start {}: {}", path, errnoText(rc));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  auto start = SteadyClock::now();
  if (int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ))
    return Errorf("start {}: {}", path, errnoText(rc));

  const waitEnd end =
      waitFor(pid, start + std::chrono::duration_cast<SteadyClock::duration>(limit), watch);
  if (end != waitEnd::kExited) ::kill(pid, SIGKILL);
  int status = reap(pid);
  if (status == -1) return Errorf("wait {}: {}", path, errnoText(errno));
  Error err = statusError(status);
  // A child that ended on its own between the last look and the kill keeps
  // its own result.
  if (end == waitEnd::kExited || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return err;
  if (end == waitEnd::kAborted) return Errorf("{} aborted: {}", path, err);
  return WrapWithText(ErrTimedOut,
                      fmt::format("{} timed out after {}: {}", path, FormatDuration(limit), err));
}

const Error ErrTimedOut = Error::New("timed out");

}  // namespace diskmon::process
