// A group of actors that run side by side and stop together.
//
//   Group g;
//   g.Add([&] { return watcher.Run(run); }, [&](const Error&) { cancel(); });
//   g.Add([&] { return web.Run(run); }, [&](const Error&) { web.Stop(run); });
//   Error first = g.Run();
//
// Run starts every actor's execute function on a task of its own. When the
// first one returns, Run calls every actor's interrupt, in the order the
// actors were added, on the calling thread, with that first result; then it
// waits until all other actors have returned and returns the first result.
// An empty group returns at once with no error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/platform/error/error.h"

namespace diskmon::group {

class Group {
 public:
  using Execute = std::function<Error()>;
  using Interrupt = std::function<void(const Error&)>;

  // name names the actor's thread (at most 15 bytes show); "actor" when
  // empty.
  void Add(Execute execute, Interrupt interrupt, std::string name = "");
  Error Run();

 private:
  struct Actor {
    Execute execute;
    Interrupt interrupt;
    std::string name;
  };
  std::vector<Actor> actors_;
};

}  // namespace diskmon::group
