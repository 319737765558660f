/*
 * Checks how contexts end, by cancel, through a parent or at a deadline, and which reason Err()
 * then gives. Most deadline cases attach a FakeClock and move it by hand, so their outcome does
 * not depend on the machine's speed; the last test and the short wait on the root use real time.
 * Callbacks and a Wait blocked on another thread are covered too.
 */
#include "pkg/platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace diskmon {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  // The root's channel never closes, so no case is ready and TrySelect gives -1.
  EXPECT_EQ(TrySelect(Recv(bg.Done())), -1);
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelEndsChildrenNotParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancelChild();
  EXPECT_EQ(child.Err(), ErrCanceled());
  EXPECT_EQ(grandchild.Err(), ErrCanceled());
  EXPECT_FALSE(parent.Err());
  EXPECT_EQ(ErrCanceled().Text(), "context canceled");
  // Index 0 is the only case; a channel still open here would block the test.
  EXPECT_EQ(Select(Recv(grandchild.Done())), 0);
  cancelChild();  // idempotent
  cancelParent();
  cancelGrandchild();
  EXPECT_EQ(child.Err(), ErrCanceled());
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_EQ(child.Err(), ErrCanceled());
  cancelChild();
}

TEST(ContextTest, DeadlineOnAttachedFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  Context base = WithClock(Context::Background(), clock);
  auto [ctx, cancel] = WithTimeout(base, 5s);
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_EQ(ctx.GetClock(), clock);
  EXPECT_EQ(ctx.Deadline(), clock->Now() + 5s);
  clock->Advance(4s);
  EXPECT_FALSE(ctx.Err());
  // 4s + 1s reaches the deadline exactly, which already counts as passed.
  clock->Advance(1s);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded()) << "children inherit the reason";
  EXPECT_EQ(ErrDeadlineExceeded().Text(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded()) << "the first reason stays";
  cancelChild();
}

TEST(ContextTest, EarlierParentDeadlineWinsAndPastDeadlineEndsAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  Context base = WithClock(Context::Background(), clock);
  auto [parent, c1] = WithTimeout(base, 2s);
  auto [child, c2] = WithTimeout(parent, 10s);
  // The 10s request lies behind the parent's 2s, so the child keeps the parent's deadline.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  clock->Advance(2s);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded());
  auto [past, c3] = WithDeadline(base, clock->Now() - 1s);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded());
  c1();
  c2();
  c3();
}

TEST(ContextTest, AfterFuncRunsOnceAndCanBeUnregistered) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0, removed = 0;
  ctx.AfterFunc([&] { ++ran; });
  auto stop = ctx.AfterFunc([&] { ++removed; });
  EXPECT_TRUE(stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // The first call already took the callback out, so there is nothing left to remove.
  EXPECT_FALSE(stop());
  int late = 0;
  ctx.AfterFunc([&] { ++late; });
  EXPECT_EQ(late, 1) << "runs at once on an ended context";
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> done = false;
  std::jthread waiter([&, ctx = ctx] {
    ctx.Wait();
    done = true;
  });
  std::jthread canceller([&, cancel = cancel] { cancel(); });
  // Joining first makes sure that Wait has returned before done is read.
  waiter.join();
  EXPECT_TRUE(done);
  // Even with no time to wait this is true, since WaitFor checks for an ended context before it
  // starts a timer.
  EXPECT_TRUE(ctx.WaitFor(0ms));
}

TEST(ContextTest, RealTimeoutExpires) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  cancel();
}

}  // namespace
}  // namespace diskmon
