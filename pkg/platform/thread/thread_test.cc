/*
 * Checks thread names, stop tokens and priorities by starting real threads that report what they
 * see of themselves. Results go into locals captured by reference and are read only after join,
 * which makes the plain variables free of races.
 */
#include "pkg/platform/thread/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace diskmon::thread {
namespace {

TEST(ThreadTest, StartNamesTheThread) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"scrape", "scrape"},
      {"querier-3", "querier-3"},
      {"exactly-15-char", "exactly-15-char"},
      {"prom-cfg-watcher", "prom-cfg-watche"},  // cut to the kernel's limit
  };
  for (const Case& c : cases) {
    std::string got;
    Start(c.name, [&] { got = Name(); }).join();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ThreadTest, StartPassesTheStopToken) {
  std::string got;
  bool stopped = false;
  std::jthread t = Start("stoppable", [&](std::stop_token st) {
    got = Name();
    while (!st.stop_requested()) std::this_thread::yield();
    stopped = true;
  });
  t.request_stop();
  t.join();
  EXPECT_EQ(got, "stoppable");
  EXPECT_TRUE(stopped);
}

TEST(ThreadTest, LowerPriorityTouchesOnlyTheCallingThread) {
  const int base = Niceness();
  struct Case {
    int steps;
    int want;
  };
  const Case cases[] = {
      {0, base},
      {-3, base},  // never raised
      {4, std::min(base + 4, 19)},
      {40, 19},  // the lowest priority
  };
  for (const Case& c : cases) {
    // Lies outside the nice range of -20 to 19, so a value that was not written cannot pass for a
    // result.
    int got = -100;
    int inherited = -100;
    // A new thread per case starts from base again; raising a lowered priority usually needs extra
    // privileges.
    Start("lowered", [&] {
      Error err = LowerPriority(c.steps);
      EXPECT_FALSE(err) << err.Text();
      got = Niceness();
      Start("child", [&] { inherited = Niceness(); }).join();
    }).join();
    EXPECT_EQ(got, c.want) << c.steps;
    EXPECT_EQ(inherited, c.want) << c.steps;
  }
  EXPECT_EQ(Niceness(), base);
}

}  // namespace
}  // namespace diskmon::thread
