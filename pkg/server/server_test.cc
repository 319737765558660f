#include "pkg/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "pkg/platform/chan/chan.h"
#include "pkg/platform/io/writer.h"

namespace diskmon::server {
namespace {

std::unique_ptr<Server> NewServer() {
  auto out = std::make_shared<io::StringWriter>();
  auto s = Server::New(log::Logger(log::Options{.output = out}), Settings{});
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// A component that runs until its token ends.
Server::Component Waiting(std::string name, std::atomic<int>* returned) {
  return {std::move(name), [returned](const Context& run) {
            run.Wait();
            ++*returned;
            return run.Err();
          },
          nullptr};
}

TEST(ServerTest, WithoutComponentsRunReturnsAtOnce) {
  EXPECT_FALSE(NewServer()->Run(Context::Background()));
}

TEST(ServerTest, CancelledContextStopsEveryComponent) {
  auto s = NewServer();
  std::atomic<int> returned = 0;
  for (const char* name : {"prom-cfg-watcher", "monitor", "analyzer"}) {
    s->AddComponentForTest(Waiting(name, &returned));
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(s->Run(ctx), ErrCanceled());
  EXPECT_EQ(returned, 3);
}

// A component failing on its own (a taken listen address) stops the others;
// the web server's stop sees an already cancelled token.
TEST(ServerTest, FailingComponentStopsTheRestAndIsReported) {
  auto s = NewServer();
  std::atomic<int> returned = 0;
  s->AddComponentForTest(Waiting("monitor", &returned));
  Error bind = Error::New("listen tcp 0.0.0.0:9988: bind: address already in use");
  Chan<Unit> stopped(1);
  Error stopSaw;
  s->AddComponentForTest({"web",
                          [&](const Context&) {
                            ++returned;
                            return bind;
                          },
                          [&](const Context& run) {
                            stopSaw = run.Err();
                            stopped.TrySend(Unit{});
                          }});
  EXPECT_EQ(s->Run(Context::Background()), bind);
  EXPECT_EQ(returned, 2) << "Run waits for all components";
  EXPECT_TRUE(stopped.TryRecv().has_value());
  EXPECT_EQ(stopSaw, ErrCanceled());
}

}  // namespace
}  // namespace diskmon::server
