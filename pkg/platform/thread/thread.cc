#include "pkg/platform/thread/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace diskmon::thread {

void SetName(std::string_view name) {
  std::array<char, kMaxNameLength + 1> buf{};
  name.copy(buf.data(), kMaxNameLength);
  // Fails only for a name that is too long, which the copy rules out.
  pthread_setname_np(pthread_self(), buf.data());
}

std::string Name() {
  std::array<char, kMaxNameLength + 1> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
  return buf.data();
}

// Linux keeps a nice value per thread: PRIO_PROCESS with a thread id sets
// that thread's alone.
int Niceness() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return errno == 0 ? nice : 0;
}

Error LowerPriority(int steps) {
  if (steps <= 0) return {};
  int target = std::min(Niceness() + steps, 19);
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), target) != 0) {
    return Errorf("setpriority {}: {}", target, std::strerror(errno));
  }
  return {};
}

}  // namespace diskmon::thread
