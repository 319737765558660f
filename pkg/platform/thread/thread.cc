#include "pkg/platform/thread/thread.h"

#include <pthread.h>

#include <array>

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

}  // namespace diskmon::thread
