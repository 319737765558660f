/*
 * Checks that Run returns the first result, hands it to the interrupts and comes back only after
 * all actors have returned. Actors that must outlast the first one wait on a context, which an
 * interrupt cancels.
 */
#include "pkg/platform/group/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "pkg/platform/context/context.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::group {
namespace {

TEST(GroupTest, EmptyGroupReturnsAtOnce) {
  Group g;
  EXPECT_FALSE(g.Run());
}

TEST(GroupTest, FirstResultWinsInterruptsRunInOrderAndAllReturn) {
  auto [run, cancel] = WithCancel(Context::Background());
  Error bind = Error::New("listen tcp :9988: bind: address already in use");
  std::mutex mu;
  std::string interrupts;
  std::atomic<int> returned = 0;
  Group g;
  // These three block until the context is cancelled, so the fourth actor, though added last, is
  // sure to give the first result.
  for (int i = 0; i < 3; ++i) {
    g.Add(
        [&, run = run] {
          run.Wait();
          ++returned;
          return run.Err();
        },
        [&, i, cancel = cancel](const Error& first) {
          EXPECT_EQ(first, bind);
          std::lock_guard lock(mu);
          interrupts += std::to_string(i);
          cancel();
        });
  }
  g.Add(
      [&] {
        ++returned;
        return bind;
      },
      [&](const Error&) {
        std::lock_guard lock(mu);
        interrupts += "w";
      });
  EXPECT_EQ(g.Run(), bind);
  EXPECT_EQ(returned, 4) << "Run waits for every actor";
  // Interrupts follow the order of adding, not of finishing: 0, 1, 2, then w for the actor that
  // returned first.
  EXPECT_EQ(interrupts, "012w");
}

TEST(GroupTest, NoErrorFromFirstActorIsReturnedAsNoError) {
  Group g;
  auto [run, cancel] = WithCancel(Context::Background());
  // An empty Error still counts as the first result: it sets off the interrupts, and this cancel
  // lets the second actor return.
  g.Add([] { return Error(); }, [cancel = cancel](const Error&) { cancel(); });
  g.Add(
      [run = run] {
        run.Wait();
        return run.Err();
      },
      [](const Error&) {});
  EXPECT_FALSE(g.Run());
}

TEST(GroupTest, ActorThreadsCarryTheirNames) {
  Group g;
  std::string named, unnamed;
  g.Add(
      [&] {
        named = thread::Name();
        return Error();
      },
      [](const Error&) {}, "monitor");
  g.Add(
      [&] {
        unnamed = thread::Name();
        return Error();
      },
      [](const Error&) {});
  EXPECT_FALSE(g.Run());
  EXPECT_EQ(named, "monitor");
  EXPECT_EQ(unnamed, "actor");
}

}  // namespace
}  // namespace diskmon::group
