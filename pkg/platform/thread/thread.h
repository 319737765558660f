// Named threads.
//
// Every thread of the service carries a short name (at most 15 bytes, the
// kernel's limit) that shows in `top -H`, `ps -L` and /proc/PID/task/*/comm:
//
//   std::jthread t = thread::Start("scrape", [this] { runScrape(); });
//
// A longer name is cut to its first 15 bytes. The service assembly lists
// every thread it runs, with its owner and purpose (pkg/server/server.h).
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "pkg/platform/error/error.h"

namespace diskmon::thread {

// The kernel's limit on a thread name, without the terminating zero.
inline constexpr size_t kMaxNameLength = 15;

// Names the calling thread.
void SetName(std::string_view name);
// The calling thread's name.
std::string Name();

// Lowers the calling thread's scheduling priority: adds steps (at least 0)
// to its nice value, up to the lowest priority (19). The scheduler then gives
// the thread a smaller share of the CPU than threads at the process's own
// priority whenever they compete; the threads it starts inherit the value.
// Errors name the system's reason.
Error LowerPriority(int steps);
// The calling thread's nice value.
int Niceness();

// Starts f on a new thread named name. f may take a std::stop_token as its
// only argument, as with std::jthread.
template <class F>
std::jthread Start(std::string name, F&& f) {
  if constexpr (std::is_invocable_v<std::decay_t<F>, std::stop_token>) {
    return std::jthread(
        [name = std::move(name), f = std::forward<F>(f)](std::stop_token st) mutable {
          SetName(name);
          f(std::move(st));
        });
  } else {
    return std::jthread([name = std::move(name), f = std::forward<F>(f)]() mutable {
      SetName(name);
      f();
    });
  }
}

}  // namespace diskmon::thread
