#include "pkg/promext/receive_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "pkg/platform/context/context.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::promext {
namespace {

using namespace std::chrono_literals;
using Refusal = ReceiveBudget::Refusal;

std::chrono::steady_clock::time_point Far() { return std::chrono::steady_clock::now() + 1h; }

TEST(ReceiveBudgetTest, SharesGrowWithinTheLimitAndGiveBack) {
  ReceiveBudget budget(100);
  {
    ReceiveBudget::Share a(budget);
    ReceiveBudget::Share b(budget);
    EXPECT_EQ(a.Grow(40, Context::Background(), Far()), Refusal::kNone);
    EXPECT_EQ(a.Grow(30, Context::Background(), Far()), Refusal::kNone);  // never shrinks
    EXPECT_EQ(a.Held(), 40u);
    EXPECT_EQ(b.Grow(60, Context::Background(), Far()), Refusal::kNone);
    EXPECT_EQ(budget.HeldForTest(), 100u);
  }
  EXPECT_EQ(budget.HeldForTest(), 0u);
  EXPECT_EQ(budget.PeakForTest(), 100u);
}

// Cases where waiting could not help: the answer fails at once.
TEST(ReceiveBudgetTest, FailsAtOnceWhenWaitingCannotHelp) {
  ReceiveBudget budget(100);
  // Alone: only its own bytes are held.
  {
    ReceiveBudget::Share a(budget);
    ASSERT_EQ(a.Grow(60, Context::Background(), Far()), Refusal::kNone);
    EXPECT_EQ(a.Grow(101, Context::Background(), Far()), Refusal::kNoRoom);
    EXPECT_EQ(a.Held(), 60u);
  }
  // Larger than the whole budget, with another holder that would give back.
  {
    ReceiveBudget::Share a(budget);
    ReceiveBudget::Share b(budget);
    ASSERT_EQ(a.Grow(60, Context::Background(), Far()), Refusal::kNone);
    EXPECT_EQ(b.Grow(101, Context::Background(), Far()), Refusal::kNoRoom);
  }
  // The real-time limit has passed.
  {
    ReceiveBudget::Share a(budget);
    ReceiveBudget::Share b(budget);
    ASSERT_EQ(a.Grow(60, Context::Background(), Far()), Refusal::kNone);
    EXPECT_EQ(b.Grow(50, Context::Background(), std::chrono::steady_clock::now()),
              Refusal::kNoRoom);
  }
  EXPECT_EQ(budget.HeldForTest(), 0u);
  EXPECT_EQ(budget.WaitingForTest(), 0);
}

TEST(ReceiveBudgetTest, WaitsUntilAHolderGivesBack) {
  ReceiveBudget budget(100);
  std::optional<ReceiveBudget::Share> a;
  a.emplace(budget);
  ASSERT_EQ(a->Grow(70, Context::Background(), Far()), Refusal::kNone);
  std::optional<Refusal> got;
  std::jthread waiter = thread::Start("waiter", [&] {
    ReceiveBudget::Share b(budget);
    got = b.Grow(50, Context::Background(), Far());
    EXPECT_EQ(budget.HeldForTest(), 50u);
  });
  ASSERT_TRUE(budget.WaitForTest([](size_t, int waiting) { return waiting == 1; }));
  a.reset();
  waiter.join();
  EXPECT_EQ(got, Refusal::kNone);
}

// Two answers that each hold part of the budget and want more: the one
// that would wait for a waiter fails, the other goes on once it gave back.
TEST(ReceiveBudgetTest, TheLastToWaitFailsInsteadOfWaitingForAWaiter) {
  ReceiveBudget budget(100);
  std::optional<ReceiveBudget::Share> a;
  a.emplace(budget);
  ASSERT_EQ(a->Grow(60, Context::Background(), Far()), Refusal::kNone);
  std::optional<Refusal> got;
  std::jthread waiter = thread::Start("waiter", [&] {
    ReceiveBudget::Share b(budget);
    ASSERT_EQ(b.Grow(30, Context::Background(), Far()), Refusal::kNone);
    got = b.Grow(60, Context::Background(), Far());
  });
  ASSERT_TRUE(budget.WaitForTest([](size_t, int waiting) { return waiting == 1; }));
  EXPECT_EQ(a->Grow(80, Context::Background(), Far()), Refusal::kNoRoom);
  EXPECT_EQ(budget.WaitingForTest(), 1);  // b still waits: a holds its bytes until it ends
  a.reset();
  waiter.join();
  EXPECT_EQ(got, Refusal::kNone);
  EXPECT_EQ(budget.PeakForTest(), 90u);
}

TEST(ReceiveBudgetTest, TheContextsEndEndsTheWait) {
  ReceiveBudget budget(100);
  ReceiveBudget::Share a(budget);
  ASSERT_EQ(a.Grow(70, Context::Background(), Far()), Refusal::kNone);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Refusal> got;
  std::jthread waiter = thread::Start("waiter", [&, ctx = ctx] {
    ReceiveBudget::Share b(budget);
    got = b.Grow(50, ctx, Far());
  });
  ASSERT_TRUE(budget.WaitForTest([](size_t, int waiting) { return waiting == 1; }));
  cancel();
  waiter.join();
  EXPECT_EQ(got, Refusal::kCanceled);
  EXPECT_EQ(budget.HeldForTest(), 70u);

  // An ended context refuses a wait, not room that is free.
  ReceiveBudget::Share c(budget);
  EXPECT_EQ(c.Grow(30, ctx, Far()), Refusal::kNone);
  EXPECT_EQ(c.Grow(31, ctx, Far()), Refusal::kCanceled);
}

}  // namespace
}  // namespace diskmon::promext
