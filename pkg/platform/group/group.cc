/*
 * Runs each actor on a thread of its own and gathers the results over one channel, so that the
 * first to finish decides when the rest are interrupted.
 */
#include "pkg/platform/group/group.h"

#include <thread>

#include "pkg/platform/chan/chan.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::group {

void Group::Add(Execute execute, Interrupt interrupt, std::string name) {
  if (name.empty()) name = "actor";
  actors_.push_back({std::move(execute), std::move(interrupt), std::move(name)});
}

Error Group::Run() {
  if (actors_.empty()) return {};
  // Room for every result, so no actor waits to hand its result over.
  Chan<Error> results(actors_.size());
  std::vector<std::jthread> tasks;
  tasks.reserve(actors_.size());
  for (Actor& a : actors_) {
    // The task holds a reference into actors_, so Add must not be called while Run is going: a
    // growing vector would move the actors.
    tasks.push_back(thread::Start(a.name, [&a, results] { results.Send(a.execute()); }));
  }
  Error first = *results.Recv();
  for (Actor& a : actors_) a.interrupt(first);
  for (size_t i = 1; i < actors_.size(); ++i) results.Recv();
  return first;
}

}  // namespace diskmon::group
