#include "pkg/platform/process/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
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

// Waits until pid ends or deadline passes; true when it ended (not yet
// reaped). Uses a process descriptor where the kernel offers one, else
// polls.
bool waitUntil(pid_t pid, SteadyClock::time_point deadline) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) break;
      pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1'000'000)));
      if (n > 0) {
        ::close(pidfd);
        return true;
      }
      if (n < 0 && errno != EINTR) break;
    }
    ::close(pidfd);
    // A last look without blocking, so a child that ended right at the limit
    // is not killed.
    siginfo_t info{};
    return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Error Run(const std::string& path, const std::vector<std::string>& args, Duration limit) {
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

  bool ended = waitUntil(pid, start + std::chrono::duration_cast<SteadyClock::duration>(limit));
  if (!ended) ::kill(pid, SIGKILL);
  int status = reap(pid);
  if (status == -1) return Errorf("wait {}: {}", path, errnoText(errno));
  Error err = statusError(status);
  // A child that ended on its own between the last look and the kill keeps
  // its own result.
  if (!ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
    return Errorf("{} timed out after {}: {}", path, FormatDuration(limit), err);
  return err;
}

}  // namespace diskmon::process
