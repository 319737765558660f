#include "pkg/platform/cli/signal_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace diskmon::cli {
namespace {

// An upper bound for waiting on the watcher's task; reached only when it fails.
constexpr auto kBound = std::chrono::seconds(10);

// Counts the callbacks of one watcher.
class Recorder {
 public:
  SignalHandlers Handlers(bool withReload = true) {
    SignalHandlers h{
        .on_stop = [this] { bump(stops_); },
        .on_repeat = [this] { bump(repeats_); },
        .on_reload = nullptr,
    };
    if (withReload) h.on_reload = [this] { bump(reloads_); };
    return h;
  }

  // Waits until the counts reach at least the given ones; false at the bound.
  bool WaitFor(int stops, int repeats, int reloads) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] {
      return stops_ >= stops && repeats_ >= repeats && reloads_ >= reloads;
    });
  }

  int Stops() const { return get(stops_); }
  int Repeats() const { return get(repeats_); }
  int Reloads() const { return get(reloads_); }

 private:
  void bump(int& n) {
    {
      std::lock_guard lock(mu_);
      ++n;
    }
    cv_.notify_all();
  }
  int get(const int& n) const {
    std::lock_guard lock(mu_);
    return n;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int stops_ = 0;    // guarded by mu_
  int repeats_ = 0;  // guarded by mu_
  int reloads_ = 0;  // guarded by mu_
};

// Whether sig is pending for the process or this thread.
bool Pending(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

class SignalWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { BlockSignals(); }
  void TearDown() override {
    // Nothing is left for the next test.
    EXPECT_FALSE(Pending(SIGHUP));
    EXPECT_FALSE(Pending(SIGINT));
    EXPECT_FALSE(Pending(SIGTERM));
  }
};

TEST_F(SignalWatcherTest, EachSighupCallsOnReloadAndStopsNothing) {
  Recorder r;
  auto watcher = SignalWatcher::Start(r.Handlers());
  ASSERT_TRUE(watcher) << watcher.error().Text();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    ASSERT_TRUE(r.WaitFor(0, 0, i)) << "SIGHUP " << i;
  }
  // The stop signals still do what they did, SIGHUP in between included.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(r.WaitFor(1, 0, 3));
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(r.WaitFor(1, 0, 4));
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(r.WaitFor(1, 1, 4));
  EXPECT_EQ(r.Stops(), 1);
  EXPECT_EQ(r.Repeats(), 1);
  EXPECT_EQ(r.Reloads(), 4);
}

// A SIGHUP sent before any watcher runs (while a program starts) neither
// ends the process nor is lost: the watcher calls on_reload for it, once for
// all that were pending together.
TEST_F(SignalWatcherTest, SighupBeforeTheWatcherWaitsForIt) {
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(Pending(SIGHUP));
  Recorder r;
  auto watcher = SignalWatcher::Start(r.Handlers());
  ASSERT_TRUE(watcher) << watcher.error().Text();
  ASSERT_TRUE(r.WaitFor(0, 0, 1));
  // The watcher takes pending signals lowest number first, so once the
  // SIGTERM sent now is handled, nothing of the SIGHUPs is left to take.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(r.WaitFor(1, 0, 1));
  EXPECT_EQ(r.Reloads(), 1);
}

TEST_F(SignalWatcherTest, WithoutOnReloadSighupIsDropped) {
  Recorder r;
  auto watcher = SignalWatcher::Start(r.Handlers(/*withReload=*/false));
  ASSERT_TRUE(watcher) << watcher.error().Text();
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(r.WaitFor(1, 0, 0));
  EXPECT_EQ(r.Repeats(), 0) << "SIGHUP is no stop signal";
  EXPECT_FALSE(Pending(SIGHUP)) << "the watcher took it";
}

TEST_F(SignalWatcherTest, NoCallbackAfterTheWatcherIsGone) {
  Recorder r;
  {
    auto watcher = SignalWatcher::Start(r.Handlers());
    ASSERT_TRUE(watcher) << watcher.error().Text();
  }
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_TRUE(Pending(SIGHUP)) << "kept for the next watcher";
  EXPECT_EQ(r.Reloads(), 0);
  // Taken here so that the next test starts clean.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  timespec zero{};
  EXPECT_EQ(sigtimedwait(&set, nullptr, &zero), SIGHUP);
}

}  // namespace
}  // namespace diskmon::cli
